// The FFmpeg readers (demuxers) that may open a media file for the core and
// its helpers: the ones that read the named file and nothing else. Left out
// are the readers that follow names written inside a file (playlists such
// as "hls" and "dash", "concat" lists, "imf" packages) and devices: a file
// that only names other files is no media of its own, and reading those
// would show another file's picture under this one's name. The MOV reader's
// external data references stay off (its default), and the image-file
// reader ("image2") only ever gets a literal name.
//
// The list is given to ffmpeg and ffprobe as "-format_whitelist" and to the
// media worker's demuxer as "format_whitelist", so both roads refuse the
// same files. A reader chosen by probing that is not on the list fails the
// open ("Format not on whitelist").
#pragma once

namespace tovi {

inline constexpr const char* kLocalMediaDemuxers =
    // Still images: the content readers, and the image-file reader for the
    // extensions no content reader claims (TGA).
    "image2,apng,gif,gif_pipe,png_pipe,jpeg_pipe,jpegls_pipe,jpegxl_pipe,webp_pipe,bmp_pipe,tiff_pipe,psd_pipe,"
    "exr_pipe,dds_pipe,dpx_pipe,j2k_pipe,qoi_pipe,pam_pipe,pbm_pipe,pgm_pipe,ppm_pipe,pfm_pipe,phm_pipe,pcx_pipe,"
    "sgi_pipe,sunrast_pipe,svg_pipe,xbm_pipe,xpm_pipe,xwd_pipe,photocd_pipe,ico,"
    // Video containers and raw video streams.
    "mov,matroska,avi,mxf,mpeg,mpegts,mpegvideo,asf,flv,live_flv,ogg,nut,dv,ivf,obu,h264,hevc,m4v,av1,mjpeg,"
    "yuv4mpegpipe,rawvideo,"
    // Audio.
    "mp3,wav,w64,aac,flac,aiff,caf,ac3,eac3,dts,truehd,mlp,amr,wv,ape,tak,tta,mpc,mpc8,au,oma,xwma,loas,dsf,shn";

}  // namespace tovi
