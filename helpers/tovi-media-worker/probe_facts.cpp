/*
 * Turns an opened media input into one JSON object: an array with an entry per stream, and an
 * object for the container. Decoders are opened first, all or nothing, into a vector that runs
 * parallel to the streams, because some members come from an opened decoder and not from the
 * stream's parameters. Each stream is then described from its parameters, its decoder if it has
 * one, and its side data. Small writers share one rule: an unknown value leaves its member out
 * instead of writing a placeholder. The format context stays with the input, while the decoders
 * live until the result is built.
 */
#include "helpers/tovi-media-worker/probe_facts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/stereo3d.h>
}

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tovi::media_worker {
namespace {

using Json = nlohmann::json;

// avcodec_free_context takes the address of a pointer and nulls it; here that is the deleter's own
// copy, which is enough because the unique_ptr gives up its pointer itself.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

// The values must match the format's conversions, as with printf itself. Text beyond 255
// characters is cut, so this suits numbers and ratios but not file names or tags.
std::string format_text(const char* format, auto... values) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, values...);
  return buf;
}

// The fraction is written as it stands, neither reduced nor divided: an unset 0/0 frame rate
// becomes "0/0".
std::string ratio_text(AVRational q, char separator) { return format_text("%d%c%d", q.num, separator, q.den); }

// ffprobe writes times with "%f" in seconds and leaves out unknown ones.
void put_time(Json& out, const char* key, int64_t ts, AVRational time_base) {
  if (ts == AV_NOPTS_VALUE) return;
  // A timestamp counts time base units: 90090 in units of 1/90000 becomes "1.001000".
  out[key] = format_text("%f", static_cast<double>(ts) * av_q2d(time_base));
}

// The raw counterpart of put_time: a JSON integer in the stream's own units, with the same rule
// for unknown values.
void put_ts(Json& out, const char* key, int64_t ts) {
  if (ts != AV_NOPTS_VALUE) out[key] = ts;
}

// ffprobe's string validation: every sequence that is not valid UTF-8 (by
// the library's own decoder and default flags) is dropped.
std::string valid_text(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + std::strlen(text);
  while (p < end) {
    const uint8_t* start = p;
    int32_t code = 0;
    // The decoder moves p past the sequence even when it rejects it, so the loop goes on and the
    // bytes from start to p are either copied whole or dropped. Bytes that are not UTF-8 must not
    // get through, since nlohmann's dump throws on them by default.
    if (av_utf8_decode(&code, &p, end, 0) >= 0) out.append(reinterpret_cast<const char*>(start), p - start);
  }
  return out;
}

void put_tags(Json& out, const AVDictionary* tags) {
  // Without tags the member is missing altogether, not an empty object.
  if (!tags || av_dict_count(tags) == 0) return;
  Json object = Json::object();
  const AVDictionaryEntry* tag = nullptr;
  // Handing the previous entry back in continues the walk. Should two keys end up the same after
  // validation, the later value replaces the earlier one.
  while ((tag = av_dict_get(tags, "", tag, AV_DICT_IGNORE_SUFFIX)))
    object[valid_text(tag->key)] = valid_text(tag->value);
  out["tags"] = std::move(object);
}

// A null name means the library does not know the value. The separate flag is needed because the
// library also has a name for some unspecified values, which would otherwise be written as if it
// were a fact.
void put_named(Json& out, const char* key, const char* name, bool unspecified) {
  if (name && !unspecified) out[key] = name;
}

// Every flag in the table gets a member, 0 when it is not set: default plus forced gives 1 for
// those two and 0 for the rest. Bits outside the table are not reported.
Json disposition(int flags) {
  static constexpr std::pair<int, const char*> kFlags[] = {
      {AV_DISPOSITION_DEFAULT, "default"},
      {AV_DISPOSITION_DUB, "dub"},
      {AV_DISPOSITION_ORIGINAL, "original"},
      {AV_DISPOSITION_COMMENT, "comment"},
      {AV_DISPOSITION_LYRICS, "lyrics"},
      {AV_DISPOSITION_KARAOKE, "karaoke"},
      {AV_DISPOSITION_FORCED, "forced"},
      {AV_DISPOSITION_HEARING_IMPAIRED, "hearing_impaired"},
      {AV_DISPOSITION_VISUAL_IMPAIRED, "visual_impaired"},
      {AV_DISPOSITION_CLEAN_EFFECTS, "clean_effects"},
      {AV_DISPOSITION_ATTACHED_PIC, "attached_pic"},
      {AV_DISPOSITION_TIMED_THUMBNAILS, "timed_thumbnails"},
      {AV_DISPOSITION_CAPTIONS, "captions"},
      {AV_DISPOSITION_DESCRIPTIONS, "descriptions"},
      {AV_DISPOSITION_METADATA, "metadata"},
      {AV_DISPOSITION_DEPENDENT, "dependent"},
      {AV_DISPOSITION_STILL_IMAGE, "still_image"},
  };
  Json out = Json::object();
  for (const auto& [flag, name] : kFlags) out[name] = (flags & flag) ? 1 : 0;
  return out;
}

// The display matrix as ffprobe prints it: a leading newline, then one
// line per row with its index and three " %11d" numbers.
std::string matrix_text(const uint8_t* data) {
  std::string out = "\n";
  for (int row = 0; row < 3; ++row) {
    out += format_text("%08x: ", row);
    // The matrix is nine 32-bit numbers stored row by row, so row 1, column 2 is number 5, at byte
    // 20. The read is in the machine's byte order and needs no alignment; the cast lets negative
    // entries print with their sign.
    for (int col = 0; col < 3; ++col)
      out += format_text(" %11d", static_cast<int32_t>(AV_RN32(data + 4 * (row * 3 + col))));
    out += "\n";
  }
  return out;
}

// The type name is written for any side data. Details follow just for the types handled below, and
// a display matrix or skip record of the wrong size keeps its name alone.
Json side_data_entry(const AVPacketSideData& sd) {
  Json out = Json::object();
  const char* name = av_packet_side_data_name(sd.type);
  out["side_data_type"] = name ? name : "unknown";
  if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && sd.size >= 9 * 4) {
    out["displaymatrix"] = matrix_text(sd.data);
    // The library gives the angle in degrees as a double; the cast drops the fraction towards
    // zero, so -90.0 is stored as -90.
    out["rotation"] = static_cast<int64_t>(av_display_rotation_get(reinterpret_cast<const int32_t*>(sd.data)));
  } else if (sd.type == AV_PKT_DATA_STEREO3D) {
    const auto* stereo = reinterpret_cast<const AVStereo3D*>(sd.data);
    out["type"] = av_stereo3d_type_name(stereo->type);
    out["inverted"] = (stereo->flags & AV_STEREO3D_FLAG_INVERT) ? 1 : 0;
  } else if (sd.type == AV_PKT_DATA_SKIP_SAMPLES && sd.size == 10) {
    // The record is ten bytes: two little-endian 32-bit counts at 0 and 4, then one byte each at 8
    // and 9. Bytes 40 04 00 00 read as 1088 on any machine.
    out["skip_samples"] = AV_RL32(sd.data);
    out["discard_padding"] = AV_RL32(sd.data + 4);
    out["skip_reason"] = AV_RL8(sd.data + 8);
    out["discard_reason"] = AV_RL8(sd.data + 9);
  } else if (sd.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA) {
    const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd.data);
    // Primaries and luminance are flagged separately, so either group can be present without the
    // other. The values stay exact fractions in text.
    if (m->has_primaries) {
      const char* names[3][2] = {{"red_x", "red_y"}, {"green_x", "green_y"}, {"blue_x", "blue_y"}};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 2; ++j) out[names[i][j]] = ratio_text(m->display_primaries[i][j], '/');
      }
      out["white_point_x"] = ratio_text(m->white_point[0], '/');
      out["white_point_y"] = ratio_text(m->white_point[1], '/');
    }
    if (m->has_luminance) {
      out["min_luminance"] = ratio_text(m->min_luminance, '/');
      out["max_luminance"] = ratio_text(m->max_luminance, '/');
    }
  } else if (sd.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL) {
    const auto* light = reinterpret_cast<const AVContentLightMetadata*>(sd.data);
    out["max_content"] = light->MaxCLL;
    out["max_average"] = light->MaxFALL;
  } else if (sd.type == AV_PKT_DATA_AUDIO_SERVICE_TYPE) {
    out["service_type"] = *reinterpret_cast<const int*>(sd.data);
  } else if (sd.type == AV_PKT_DATA_MPEGTS_STREAM_ID) {
    out["id"] = *sd.data;
  } else if (sd.type == AV_PKT_DATA_CPB_PROPERTIES) {
    const auto* cpb = reinterpret_cast<const AVCPBProperties*>(sd.data);
    out["max_bitrate"] = cpb->max_bitrate;
    out["min_bitrate"] = cpb->min_bitrate;
    out["avg_bitrate"] = cpb->avg_bitrate;
    out["buffer_size"] = cpb->buffer_size;
    out["vbv_delay"] = cpb->vbv_delay;
  }
  return out;
}

// ffprobe opens a decoder for every stream it has one for; a stream without
// one is shown without the decoder's members, a decoder that fails to open
// fails the whole probe.
bool open_decoders(const AVFormatContext* format, std::vector<CodecContext>& decoders) {
  // Sized before the loop so that entry i belongs to stream i; a stream that is skipped below
  // keeps a null entry, which later code takes as "no decoder".
  decoders.resize(format->nb_streams);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    // This id marks a stream whose codec has not been identified, so there is no decoder to look
    // for.
    if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE) continue;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) continue;
    CodecContext ctx(avcodec_alloc_context3(codec));
    // On failure the decoders opened so far stay in the caller's vector and are freed with it.
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return false;
    // Set before opening, so that the decoder already knows the unit of its packets' timestamps
    // when it initialises.
    ctx->pkt_timebase = stream->time_base;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
    decoders[i] = std::move(ctx);
  }
  return true;
}

void put_video_members(Json& out, AVFormatContext* format, AVStream* stream, const AVCodecContext* dec) {
  const AVCodecParameters* par = stream->codecpar;
  out["width"] = par->width;
  out["height"] = par->height;
  if (dec) {
    out["coded_width"] = dec->coded_width;
    out["coded_height"] = dec->coded_height;
    out["closed_captions"] = (dec->properties & FF_CODEC_PROPERTY_CLOSED_CAPTIONS) ? 1 : 0;
    out["film_grain"] = (dec->properties & FF_CODEC_PROPERTY_FILM_GRAIN) ? 1 : 0;
  }
  // Despite the key this is a count, the number of frames the stream is delayed by for reordering,
  // not a yes or no.
  out["has_b_frames"] = par->video_delay;
  // The library weighs the container's ratio against the codec's. No frame is passed because none
  // has been decoded, and a zero numerator means the ratio is unknown, which leaves out both ratio
  // members.
  const AVRational sar = av_guess_sample_aspect_ratio(format, stream, nullptr);
  if (sar.num) {
    out["sample_aspect_ratio"] = ratio_text(sar, ':');
    AVRational dar{};
    // The display ratio is width times sar.num to height times sar.den, reduced: 720x576 with
    // 16:15 gives 11520:8640, so "4:3". The products are widened to 64 bits first, as they can
    // exceed an int.
    av_reduce(&dar.num, &dar.den, static_cast<int64_t>(par->width) * sar.num,
              static_cast<int64_t>(par->height) * sar.den, 1024 * 1024);
    out["display_aspect_ratio"] = ratio_text(dar, ':');
  }
  put_named(out, "pix_fmt", av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)), false);
  out["level"] = par->level;
  put_named(out, "color_range", av_color_range_name(par->color_range), par->color_range == AVCOL_RANGE_UNSPECIFIED);
  put_named(out, "color_space", av_color_space_name(par->color_space), par->color_space == AVCOL_SPC_UNSPECIFIED);
  put_named(out, "color_transfer", av_color_transfer_name(par->color_trc), par->color_trc == AVCOL_TRC_UNSPECIFIED);
  put_named(out, "color_primaries", av_color_primaries_name(par->color_primaries),
            par->color_primaries == AVCOL_PRI_UNSPECIFIED);
  put_named(out, "chroma_location", av_chroma_location_name(par->chroma_location),
            par->chroma_location == AVCHROMA_LOC_UNSPECIFIED);
  // An unknown field order falls to the default and leaves the member out.
  switch (par->field_order) {
    case AV_FIELD_PROGRESSIVE:
      out["field_order"] = "progressive";
      break;
    case AV_FIELD_TT:
      out["field_order"] = "tt";
      break;
    case AV_FIELD_BB:
      out["field_order"] = "bb";
      break;
    case AV_FIELD_TB:
      out["field_order"] = "tb";
      break;
    case AV_FIELD_BT:
      out["field_order"] = "bt";
      break;
    default:
      break;
  }
  if (dec) out["refs"] = dec->refs;
}

void put_audio_members(Json& out, const AVCodecParameters* par) {
  put_named(out, "sample_fmt", av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)), false);
  out["sample_rate"] = std::to_string(par->sample_rate);
  out["channels"] = par->ch_layout.nb_channels;
  // An unspecified order carries a channel count and nothing about positions, so there is no
  // layout to name.
  if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    char layout[128] = {};
    av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
    out["channel_layout"] = layout;
  }
  // This depends on the codec id alone: 16 for pcm_s16le, 0 for codecs such as AAC that have no
  // fixed sample size.
  out["bits_per_sample"] = av_get_bits_per_sample(par->codec_id);
}

// A null dec is normal and leaves out the members that need an opened decoder. The format context
// is passed along for the aspect ratio guess.
Json stream_facts(AVFormatContext* format, unsigned index, const AVCodecContext* dec) {
  AVStream* stream = format->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  Json out = Json::object();
  out["index"] = stream->index;
  if (const AVCodecDescriptor* cd = avcodec_descriptor_get(par->codec_id)) {
    out["codec_name"] = cd->name;
    out["codec_long_name"] = cd->long_name ? cd->long_name : "unknown";
  }
  // A profile the library can name is written by name, one it cannot name as its number in text,
  // and an unknown one not at all.
  if (const char* profile = avcodec_profile_name(par->codec_id, par->profile)) {
    out["profile"] = profile;
  } else if (par->profile != FF_PROFILE_UNKNOWN) {
    out["profile"] = std::to_string(par->profile);
  }
  if (const char* type = av_get_media_type_string(par->codec_type)) out["codec_type"] = type;
  char fourcc[AV_FOURCC_MAX_STRING_SIZE] = {};
  out["codec_tag_string"] = av_fourcc_make_string(fourcc, par->codec_tag);
  // Padded to at least four hex digits: a tag of 0 gives "0x0000", and "avc1" gives "0x31637661"
  // because its first letter is the lowest byte.
  out["codec_tag"] = format_text("0x%04" PRIx32, par->codec_tag);

  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      put_video_members(out, format, stream, dec);
      break;
    case AVMEDIA_TYPE_AUDIO:
      put_audio_members(out, par);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      // Most subtitles have no picture size, so zero is left out here, while video writes its size
      // unconditionally.
      if (par->width) out["width"] = par->width;
      if (par->height) out["height"] = par->height;
      break;
    default:
      break;
  }

  // The decoder's exported private options (h264's is_avc, nal_length_size).
  if (dec && dec->codec->priv_class) {
    const AVOption* opt = nullptr;
    while ((opt = av_opt_next(dec->priv_data, opt))) {
      if (!(opt->flags & AV_OPT_FLAG_EXPORT)) continue;
      uint8_t* value = nullptr;
      if (av_opt_get(dec->priv_data, opt->name, 0, &value) >= 0) {
        // The option arrives as text whatever its type, so a number is stored as a string. The
        // JSON copies it, which is why the buffer that av_opt_get allocated can be freed right
        // after.
        out[opt->name] = reinterpret_cast<const char*>(value);
        av_free(value);
      }
    }
  }

  // The id is written just for containers that declare their stream ids worth showing.
  if (format->iformat->flags & AVFMT_SHOW_IDS) out["id"] = format_text("0x%x", stream->id);
  out["r_frame_rate"] = ratio_text(stream->r_frame_rate, '/');
  out["avg_frame_rate"] = ratio_text(stream->avg_frame_rate, '/');
  out["time_base"] = ratio_text(stream->time_base, '/');
  put_ts(out, "start_pts", stream->start_time);
  put_time(out, "start_time", stream->start_time, stream->time_base);
  put_ts(out, "duration_ts", stream->duration);
  put_time(out, "duration", stream->duration, stream->time_base);
  if (par->bit_rate > 0) out["bit_rate"] = std::to_string(par->bit_rate);
  if (dec && dec->rc_max_rate > 0) out["max_bit_rate"] = std::to_string(dec->rc_max_rate);
  if (dec && dec->bits_per_raw_sample > 0) out["bits_per_raw_sample"] = std::to_string(dec->bits_per_raw_sample);
  // Zero means that the container does not state a frame count, not that the stream is empty.
  if (stream->nb_frames) out["nb_frames"] = std::to_string(stream->nb_frames);
  if (par->extradata_size > 0) out["extradata_size"] = par->extradata_size;
  out["disposition"] = disposition(stream->disposition);
  put_tags(out, stream->metadata);
  if (stream->nb_side_data > 0) {
    Json list = Json::array();
    for (int i = 0; i < stream->nb_side_data; ++i) list.push_back(side_data_entry(stream->side_data[i]));
    out["side_data_list"] = std::move(list);
  }
  return out;
}

Json format_facts(AVFormatContext* format) {
  Json out = Json::object();
  out["filename"] = valid_text(format->url);
  out["nb_streams"] = format->nb_streams;
  out["nb_programs"] = format->nb_programs;
  out["format_name"] = format->iformat->name;
  if (format->iformat->long_name) out["format_long_name"] = format->iformat->long_name;
  // Container times count microseconds, not a stream's time base: 1500000 becomes "1.500000".
  put_time(out, "start_time", format->start_time, AV_TIME_BASE_Q);
  put_time(out, "duration", format->duration, AV_TIME_BASE_Q);
  // Some formats do their own reading and have no I/O context, and avio_size is negative when the
  // size cannot be told; both leave "size" out.
  const int64_t size = format->pb ? avio_size(format->pb) : -1;
  if (size >= 0) out["size"] = std::to_string(size);
  if (format->bit_rate > 0) out["bit_rate"] = std::to_string(format->bit_rate);
  out["probe_score"] = format->probe_score;
  put_tags(out, format->metadata);
  return out;
}

}  // namespace

// Returning nullptr yields a JSON null, not an empty object, so a caller can tell a failed probe
// from a file with few facts.
nlohmann::json probe_facts(const MediaInput& input) {
  if (!input.stream_info_ok || !input.format) return nullptr;
  // Declared here so that the decoders outlive the loop below, which borrows them as plain
  // pointers; they are freed on every return.
  std::vector<CodecContext> decoders;
  if (!open_decoders(input.format, decoders)) return nullptr;
  Json streams = Json::array();
  for (unsigned i = 0; i < input.format->nb_streams; ++i)
    streams.push_back(stream_facts(input.format, i, decoders[i].get()));
  return Json{{"streams", std::move(streams)}, {"format", format_facts(input.format)}};
}

}  // namespace tovi::media_worker
