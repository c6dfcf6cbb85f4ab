// libav helpers shared by the client's media files; internal to the library.
#ifndef TOOLS_CORECLIENT_AV_SUPPORT_H
#define TOOLS_CORECLIENT_AV_SUPPORT_H

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <string>

namespace coreclient {

// libav's text for an error code.
inline std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Frees an output context, closing the file it opened.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

}  // namespace coreclient

#endif
