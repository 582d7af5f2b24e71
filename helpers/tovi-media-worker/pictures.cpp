#include "helpers/tovi-media-worker/pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/common.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "shared/upright_filters.h"

namespace tovi::media_worker {
namespace {

using Json = nlohmann::json;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

std::string format_text(const char* format, auto... values) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, values...);
  return buf;
}

// One filter graph from a source to a sink, built from a chain text. The
// command line gives a `-vf` graph "flags=bicubic" for every scaler and one
// thread (the poster command says so, and the colour and print results do
// not depend on it); a `-filter_complex` graph gets neither scaler flags.
struct Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  std::string source_args;  // what the graph was built for

  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph() { avfilter_graph_free(&graph); }
};

std::string build_graph(Graph& g, const char* source_name, const std::string& source_args, const std::string& chain,
                        bool simple) {
  avfilter_graph_free(&g.graph);
  g.source_args = source_args;
  g.graph = avfilter_graph_alloc();
  if (!g.graph) return "内存不足";
  g.graph->nb_threads = 1;
  if (simple) g.graph->scale_sws_opts = av_strdup("flags=bicubic");
  int r = avfilter_graph_create_filter(&g.source, avfilter_get_by_name(source_name), "in", source_args.c_str(), nullptr,
                                       g.graph);
  if (r >= 0)
    r = avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g.graph);
  if (r < 0) return "无法建立滤镜：" + av_error_text(r);
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return "内存不足";
  }
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g.source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g.sink;
  r = avfilter_graph_parse_ptr(g.graph, chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (r >= 0) r = avfilter_graph_config(g.graph, nullptr);
  if (r < 0) return "无法建立滤镜：" + av_error_text(r);
  return {};
}

// Graphs kept between requests for the pictures of images: building one
// sets up a scaler whose filter tables cost more than the scaling itself,
// and the files of one batch mostly share a size. A graph that is fed one
// frame and asked for one frame, never its end, is back in its first state
// afterwards, and the scaler takes each frame's colour details anew, so a
// kept graph gives the same bytes as a new one.
constexpr size_t kKeptGraphs = 16;
std::map<std::string, std::unique_ptr<Graph>> kept_graphs;

Graph* kept_graph(const std::string& args, const std::string& chain, std::string& error) {
  const std::string key = args + '|' + chain;
  if (auto it = kept_graphs.find(key); it != kept_graphs.end()) return it->second.get();
  auto g = std::make_unique<Graph>();
  error = build_graph(*g, "buffer", args, chain, true);
  if (!error.empty()) return nullptr;
  if (kept_graphs.size() >= kKeptGraphs) kept_graphs.clear();
  return kept_graphs.emplace(key, std::move(g)).first->second.get();
}

// Called when a kept graph saw its end or an error: it cannot serve again.
void forget_graph(const std::string& args, const std::string& chain) { kept_graphs.erase(args + '|' + chain); }

std::string video_source_args(const AVFrame* frame, AVRational time_base, AVRational frame_rate) {
  AVRational sar = frame->sample_aspect_ratio;
  if (!sar.den) sar = AVRational{0, 1};
  std::string args = format_text("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
                                 frame->height, frame->format, time_base.num, time_base.den, sar.num, sar.den);
  if (frame_rate.num && frame_rate.den) args += format_text(":frame_rate=%d/%d", frame_rate.num, frame_rate.den);
  return args;
}

std::string audio_source_args(const AVFrame* frame) {
  std::string args = format_text("time_base=1/%d:sample_rate=%d:sample_fmt=%s", frame->sample_rate, frame->sample_rate,
                                 av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)));
  if (av_channel_layout_check(&frame->ch_layout) && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    char layout[128] = {};
    av_channel_layout_describe(&frame->ch_layout, layout, sizeof layout);
    args += std::string(":channel_layout=") + layout;
  } else {
    args += format_text(":channels=%d", frame->ch_layout.nb_channels);
  }
  return args;
}

// The filters the command line puts first to show a video upright, from
// the stream's display matrix: a quarter turn is a transpose, a half turn
// flips, any other angle rotates. The matrix of the first decoded frame
// (a JPEG's EXIF orientation) is taken before the stream's.
std::string upright_filters(const int32_t* m) {
  double theta = m ? -std::round(av_display_rotation_get(m)) : 0;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 1.0) return m[3] > 0 ? "transpose=cclock_flip," : "transpose=clock,";
  if (std::fabs(theta - 180) < 1.0) {
    std::string out;
    if (m[0] < 0) out += "hflip,";
    if (m[4] < 0) out += "vflip,";
    return out;
  }
  if (std::fabs(theta - 270) < 1.0) return m[3] < 0 ? "transpose=clock_flip," : "transpose=cclock,";
  if (std::fabs(theta) > 1.0) return format_text("rotate=%f*PI/180,", theta);
  if (std::fabs(theta) < 1.0 && m && m[4] < 0) return "vflip,";
  return {};
}

CodecContext open_decoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
  ctx->pkt_timebase = stream->time_base;
  // The command line gives audio of unknown layout the usual layout of its
  // channel count, which the decoder then hands on with every frame.
  if (ctx->codec_type == AVMEDIA_TYPE_AUDIO && ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&ctx->ch_layout, ctx->ch_layout.nb_channels);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "threads", "1", 0);
  const int r = avcodec_open2(ctx.get(), codec, &options);
  av_dict_free(&options);
  return r < 0 ? nullptr : std::move(ctx);
}

// Reads the input's packets of stream `index` through the decoder and hands
// each frame to `take` until it answers true or the stream is drained.
// Broken packets are passed over, as the command line does.
std::string decode_stream(MediaInput& input, int index, AVCodecContext* dec,
                          const std::function<bool(AVFrame*)>& take) {
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  if (!packet || !frame) return "内存不足";
  bool input_ended = false;
  while (!input_ended) {
    if (past_deadline(input)) return "处理超时";
    const int r = av_read_frame(input.format, packet.get());
    if (r == AVERROR(EAGAIN)) continue;
    if (r < 0) {
      input_ended = true;
      avcodec_send_packet(dec, nullptr);
    } else {
      const bool ours = packet->stream_index == index;
      if (ours) avcodec_send_packet(dec, packet.get());
      av_packet_unref(packet.get());
      if (!ours) continue;
    }
    for (;;) {
      const int got = avcodec_receive_frame(dec, frame.get());
      if (got < 0) break;
      const bool done = take(frame.get());
      av_frame_unref(frame.get());
      if (done) return {};
      if (past_deadline(input)) return "处理超时";
    }
  }
  return {};
}

// The command line's choice of the video stream: the largest picture, a
// stream that had packets and a default stream weighing more, cover art
// least; the first of equals wins.
int pick_video_stream(const AVFormatContext* format) {
  int best = -1;
  int64_t area = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    int64_t new_area = static_cast<int64_t>(st->codecpar->width) * st->codecpar->height +
                       100000000 * !!(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                       5000000 * !!(st->disposition & AV_DISPOSITION_DEFAULT);
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) new_area = 1;
    if (new_area > area) {
      area = new_area;
      best = static_cast<int>(i);
    }
  }
  return best;
}

int pick_audio_stream(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  }
  return -1;
}

// The seek point of the former command: 15 % of the facts' duration text,
// written with three decimals and read back as the command line reads -ss.
int64_t seek_microseconds(const Json& facts) {
  double duration = 0;
  if (facts.is_object() && facts.contains("format") && facts["format"].is_object()) {
    const Json& format = facts["format"];
    if (format.contains("duration") && format["duration"].is_string()) {
      std::string_view text = format["duration"].get_ref<const std::string&>();
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      double value = 0;
      const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
      if (res.ec == std::errc() && res.ptr == text.data() + text.size() && std::isfinite(value) && value > 0)
        duration = value;
    }
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, duration * 0.15, std::chars_format::fixed, 3);
  const std::string text = res.ec == std::errc() ? std::string(buf, res.ptr) : "0.000";
  int64_t us = 0;
  if (av_parse_time(&us, text.c_str(), 1) < 0) return 0;
  return us;
}

// The timestamp the command line gives the first frame it encodes for a
// piped image output (constant frame rate): 0, unless the input file has a
// single stream and the frame lies half a frame or more past the start;
// then its own time rounded to whole frames. The JPEG encoder's rate
// control aims at bits for that time, so it sets the poster's quality.
int64_t first_output_pts(int64_t pts, AVRational filter_tb, AVRational enc_tb, bool single_stream_input) {
  if (pts == AV_NOPTS_VALUE || !single_stream_input) return 0;
  AVRational fine = enc_tb;
  const int extra_bits = av_clip(29 - av_log2(static_cast<unsigned>(fine.den)), 0, 16);
  fine.den <<= extra_bits;
  double float_pts = static_cast<double>(av_rescale_q(pts, filter_tb, fine)) / (1 << extra_bits);
  float_pts += (float_pts > 0 ? 1 : float_pts < 0 ? -1 : 0) * 1.0 / (1 << 17);
  return float_pts >= 0.5 ? std::llrint(float_pts) : 0;
}

// Encodes the one frame the graph gave, with the settings the command line
// gives its encoder: the graph's size, format and aspect, one thread, and a
// time base from the graph's frame rate (25 when a decoded stream has none).
std::optional<std::string> encode_picture(AVCodecID codec_id, Graph& g, AVFrame* picture, bool from_stream,
                                          const AVCodecContext* dec, bool single_stream_input) {
  const AVCodec* codec = avcodec_find_encoder(codec_id);
  if (!codec) return std::nullopt;
  CodecContext enc(avcodec_alloc_context3(codec));
  if (!enc) return std::nullopt;
  enc->width = av_buffersink_get_w(g.sink);
  enc->height = av_buffersink_get_h(g.sink);
  enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(g.sink));
  enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(g.sink);
  AVRational rate = av_buffersink_get_frame_rate(g.sink);
  if (!rate.num && from_stream) rate = AVRational{25, 1};
  enc->time_base = av_inv_q(rate);
  if (!(enc->time_base.num && enc->time_base.den)) enc->time_base = av_buffersink_get_time_base(g.sink);
  enc->framerate = rate;
  if (dec) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(enc->pix_fmt);
    enc->bits_per_raw_sample = std::min(dec->bits_per_raw_sample, desc ? desc->comp[0].depth : 0);
  }
  enc->color_range = picture->color_range;
  enc->color_primaries = picture->color_primaries;
  enc->color_trc = picture->color_trc;
  enc->colorspace = picture->colorspace;
  enc->chroma_sample_location = picture->chroma_location;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "threads", "1", 0);
  int r = avcodec_open2(enc.get(), codec, &options);
  av_dict_free(&options);
  if (r < 0) return std::nullopt;
  picture->pts = first_output_pts(picture->pts, av_buffersink_get_time_base(g.sink), enc->time_base,
                                  from_stream && single_stream_input);
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  picture->quality = enc->global_quality;
  if (avcodec_send_frame(enc.get(), picture) < 0 || avcodec_send_frame(enc.get(), nullptr) < 0) return std::nullopt;
  Packet packet(av_packet_alloc());
  if (!packet || avcodec_receive_packet(enc.get(), packet.get()) < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
}

std::string pixel_format_list(const AVCodec* codec) {
  std::string out;
  for (const AVPixelFormat* p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) {
    if (!out.empty()) out += '|';
    out += av_get_pix_fmt_name(*p);
  }
  return out;
}

// ffmpeg -ss <15 %> -threads 1 -i file -vf scale=480:480:force_original_aspect_ratio=decrease
//   -c:v mjpeg -frames:v 1 (no -ss for images, which are turned by
//   `orientation` alone: -noautorotate -vf <orientation filters>,scale=...)
Poster frame_poster(MediaInput& input, bool video, int64_t seek_us, int orientation) {
  AVFormatContext* format = input.format;
  const int index = pick_video_stream(format);
  if (index < 0) return {std::nullopt, "没有视频流"};
  AVStream* stream = format->streams[index];
  CodecContext dec = open_decoder(stream);
  if (!dec) return {std::nullopt, "无法打开解码器"};
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }

  // Every timestamp is taken relative to the seek point (the file's start
  // time when there is no seek); a video keeps only the frames from there on.
  int64_t timestamp = video ? seek_us : 0;
  if (format->start_time != AV_NOPTS_VALUE) timestamp += format->start_time;
  if (video) {
    int64_t seek_to = timestamp;
    if (!(format->iformat->flags & AVFMT_SEEK_TO_PTS)) {
      for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->video_delay) {
          seek_to -= 3 * AV_TIME_BASE / 23;  // room for reordered frames
          break;
        }
      }
    }
    avformat_seek_file(format, -1, INT64_MIN, seek_to, seek_to, 0);
  }
  const int64_t offset = av_rescale_q(timestamp, AV_TIME_BASE_Q, stream->time_base);
  AVRational frame_rate = av_guess_frame_rate(format, stream, nullptr);
  const auto* stream_matrix =
      reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  const std::string rest = std::string(video ? "trim=starti=0," : "") +
                           "scale=480:480:force_original_aspect_ratio=decrease,format=yuvj420p|yuvj422p|yuvj444p";
  std::string chain = (video ? upright_filters(stream_matrix) : std::string(orientation_filters(orientation))) + rest;

  // An image's graph is kept for the next image of its size; a video's
  // trim counts the frames it has seen, so its graph serves one file.
  Graph own;
  Graph* g = nullptr;
  Frame picture(av_frame_alloc());
  bool got = false;
  std::string error;
  auto take = [&](AVFrame* frame) {
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) frame->pts = frame->best_effort_timestamp;
    if (frame->pts != AV_NOPTS_VALUE) frame->pts -= offset;
    // The container's aspect ratio overrides the codec's, as on the command
    // line; it reaches the JPEG's JFIF header.
    if (stream->sample_aspect_ratio.num) frame->sample_aspect_ratio = stream->sample_aspect_ratio;
    const std::string args = video_source_args(frame, stream->time_base, frame_rate);
    // The first frame's own matrix, where its decoder gives one, comes
    // before the stream's, as on the command line.
    if (!g && video) {
      if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
          sd && sd->size >= 9 * sizeof(int32_t))
        chain = upright_filters(reinterpret_cast<const int32_t*>(sd->data)) + rest;
    }
    if (!g || args != g->source_args) {
      if (video) {
        error = build_graph(own, "buffer", args, chain, true);
        g = error.empty() ? &own : nullptr;
      } else {
        g = kept_graph(args, chain, error);
      }
      if (!g) return true;
    }
    if (av_buffersrc_add_frame_flags(g->source, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0)
      return false;
    got = av_buffersink_get_frame(g->sink, picture.get()) >= 0;
    return got;
  };
  std::string decoded = decode_stream(input, index, dec.get(), take);
  if (!error.empty()) return {std::nullopt, error};
  if (!got && g) {
    if (av_buffersrc_add_frame(g->source, nullptr) >= 0) got = av_buffersink_get_frame(g->sink, picture.get()) >= 0;
    if (!video) forget_graph(g->source_args, chain);
  }
  if (!decoded.empty()) return {std::nullopt, decoded};
  if (!got) return {std::nullopt, "没有可用的画面"};
  auto jpeg = encode_picture(AV_CODEC_ID_MJPEG, *g, picture.get(), true, dec.get(), format->nb_streams == 1);
  if (!jpeg) return {std::nullopt, "无法编码海报"};
  return {std::move(jpeg), {}};
}

// ffmpeg -threads 1 -i file -filter_complex showwavespic=s=480x128:colors=white -c:v png -frames:v 1
Poster waveform_poster(MediaInput& input) {
  AVFormatContext* format = input.format;
  const int index = pick_audio_stream(format);
  if (index < 0) return {std::nullopt, "没有音频流"};
  CodecContext dec = open_decoder(format->streams[index]);
  if (!dec) return {std::nullopt, "无法打开解码器"};
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!png) return {std::nullopt, "无法编码海报"};
  const std::string chain = "showwavespic=s=480x128:colors=white,format=" + pixel_format_list(png);

  Graph g;
  std::string error;
  int64_t samples = 0;
  auto take = [&](AVFrame* frame) {
    const std::string args = audio_source_args(frame);
    if (!g.graph || args != g.source_args) {
      error = build_graph(g, "abuffer", args, chain, false);
      if (!error.empty()) return true;
    }
    frame->pts = samples;
    samples += frame->nb_samples;
    // A frame the graph refuses (its format changed mid-stream) is left out of the picture.
    if (av_buffersrc_add_frame_flags(g.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0)
      return false;
    return false;
  };
  std::string decoded = decode_stream(input, index, dec.get(), take);
  if (!error.empty()) return {std::nullopt, error};
  if (!decoded.empty()) return {std::nullopt, decoded};
  if (!g.graph) return {std::nullopt, "没有可用的音频"};
  Frame picture(av_frame_alloc());
  if (av_buffersrc_add_frame(g.source, nullptr) < 0 || av_buffersink_get_frame(g.sink, picture.get()) < 0)
    return {std::nullopt, "无法生成波形图"};
  auto bytes = encode_picture(AV_CODEC_ID_PNG, g, picture.get(), false, nullptr, false);
  if (!bytes) return {std::nullopt, "无法编码海报"};
  return {std::move(bytes), {}};
}

}  // namespace

Poster make_poster(MediaInput& input, std::string_view kind, const nlohmann::json& facts, int orientation) {
  Poster poster;
  if (kind == "audio") {
    poster = waveform_poster(input);
  } else if (kind == "video") {
    const int64_t seek = seek_microseconds(facts);
    poster = frame_poster(input, true, seek, 1);
    // A video of one frame, or whose picture ends before the seek point,
    // shows its first frame.
    if (!poster.bytes && seek > 0 && !past_deadline(input)) poster = frame_poster(input, true, 0, 1);
  } else {
    poster = frame_poster(input, false, 0, orientation);
  }
  if (poster.bytes && poster.bytes->size() > kPosterCap) return {std::nullopt, "海报超出大小上限"};
  return poster;
}

namespace {

// ffmpeg -i pipe:0 -vf scale=WxH -f rawvideo -pix_fmt rgb24 -frames:v 1
std::optional<std::string> scaled_rgb(AVFrame* frame, RgbSize size) {
  // The image pipe reader's stream: 25 frames a second.
  const std::string args = video_source_args(frame, AVRational{1, 25}, AVRational{25, 1});
  const std::string chain = format_text("scale=%d:%d,format=rgb24", size.width, size.height);
  std::string error;
  Graph* g = kept_graph(args, chain, error);
  if (!g) return std::nullopt;
  Frame scaled(av_frame_alloc());
  if (!scaled) return std::nullopt;
  if (av_buffersrc_add_frame_flags(g->source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
      av_buffersink_get_frame(g->sink, scaled.get()) < 0) {
    forget_graph(args, chain);
    return std::nullopt;
  }
  if (scaled->width != size.width || scaled->height != size.height || scaled->format != AV_PIX_FMT_RGB24)
    return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(size.width) * size.height * 3);
  for (int y = 0; y < size.height; ++y)
    out.append(reinterpret_cast<const char*>(scaled->data[0] + static_cast<ptrdiff_t>(y) * scaled->linesize[0]),
               static_cast<size_t>(size.width) * 3);
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> poster_rgb(std::string_view jpeg, std::initializer_list<RgbSize> sizes) {
  std::vector<std::optional<std::string>> out(sizes.size());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (!codec) return out;
  CodecContext dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_open2(dec.get(), codec, nullptr) < 0) return out;
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(jpeg.size())) < 0) return out;
  std::memcpy(packet->data, jpeg.data(), jpeg.size());
  if (avcodec_send_packet(dec.get(), packet.get()) < 0 || avcodec_send_packet(dec.get(), nullptr) < 0 ||
      avcodec_receive_frame(dec.get(), frame.get()) < 0)
    return out;
  size_t i = 0;
  for (const RgbSize size : sizes) out[i++] = scaled_rgb(frame.get(), size);
  return out;
}

}  // namespace tovi::media_worker
