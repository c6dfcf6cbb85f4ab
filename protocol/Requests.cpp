/*
 * Builds the TranscoderMessage requests of decode and encode sessions. Each builder sets the
 * session id and fills one request inside the decode or encode part. Protobuf's mutable_ accessors
 * create a nested message on their first call, so a request that carries no fields of its own
 * still appears in the serialized message.
 */
#include "Requests.h"

namespace protocol {

TranscoderMessage makeDecodeOpen(const std::string& id, const DecoderSettings& s) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeOpen* open = m.mutable_decode()->mutable_open();
  open->set_width(s.width);
  open->set_height(s.height);
  open->set_nominator(s.nominator);
  open->set_denominator(s.denominator);
  open->set_codec(s.codec);
  open->set_framework(s.framework);
  open->set_debug(s.debug);
  return m;
}

TranscoderMessage makeDecodeRequest(const std::string& id, int offset, int size,
                                    int64_t timeCode, int64_t syncTime) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeRequest* request = m.mutable_decode()->mutable_request();
  // offset and size name bytes in the session's shared-memory area, which the worker maps.
  request->set_offset(offset);
  request->set_size(size);
  request->set_timecode(timeCode);
  request->set_synctime(syncTime);
  return m;
}

TranscoderMessage makeDecodeGetResolution(const std::string& id) {
  TranscoderMessage m;
  m.set_id(id);
  // Creating the empty sub-message is the whole request: without this call the decode part would
  // be present but empty.
  m.mutable_decode()->mutable_getresolution();
  return m;
}

TranscoderMessage makeDecodeSetResolution(const std::string& id, int width, int height) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeSetResolution* resolution = m.mutable_decode()->mutable_setresolution();
  resolution->set_width(width);
  resolution->set_height(height);
  return m;
}

TranscoderMessage makeDecodeExtraData(const std::string& id, const std::string& data, int size) {
  TranscoderMessage m;
  m.set_id(id);
  DecodeExtraData* extra = m.mutable_decode()->mutable_extra();
  extra->set_data(data);
  // size is sent as the caller gives it, not taken from data.size().
  extra->set_size(size);
  return m;
}

TranscoderMessage makeDecodeClose(const std::string& id) {
  TranscoderMessage m;
  m.set_id(id);
  m.mutable_decode()->mutable_close()->set_close(true);
  return m;
}

TranscoderMessage makeEncodeOpen(const std::string& id, const EncoderSettings& s) {
  TranscoderMessage m;
  m.set_id(id);
  EncodeOpen* open = m.mutable_encode()->mutable_open();
  open->set_crf(s.crf);
  open->set_bitrate(s.bitRate);
  open->set_gopsize(s.gopSize);
  // trellis, resamplefmtonly, slicesize, slicecount, mpi and threshold are sent as zero or false
  // on every open, whatever `s` holds.
  open->set_trellis(0);
  open->set_qmax(s.qMax);
  open->set_qmin(s.qMin);
  open->set_resample(s.resample);
  open->set_resamplefmtonly(false);
  open->set_slicesize(0);
  open->set_slicecount(0);
  open->set_profile(s.profile);
  open->set_level(s.level);
  open->set_mpi(0);
  open->set_nominator(s.nominator);
  open->set_denominator(s.denominator);
  open->set_width(s.width);
  open->set_height(s.height);
  open->set_threshold(0);
  open->set_codec(s.codec);
  open->set_debug(s.debug);
  open->set_framework(s.framework);
  return m;
}

TranscoderMessage makeEncodeRequest(const std::string& id, int offset, int size, int width,
                                    int height, int picType, int64_t timeCode) {
  TranscoderMessage m;
  m.set_id(id);
  EncodeRequest* request = m.mutable_encode()->mutable_request();
  // Same shared-memory offset and size as a decode request; the picture's width, height, picType
  // and timeCode travel with it.
  request->set_size(size);
  request->set_offset(offset);
  request->set_width(width);
  request->set_height(height);
  request->set_pictype(picType);
  request->set_timecode(timeCode);
  return m;
}

TranscoderMessage makeEncodeResolution(const std::string& id, int width, int height) {
  TranscoderMessage m;
  m.set_id(id);
  // The encode side's resolution change goes in the field named resolution, where the decode side
  // uses setresolution.
  EncodeSetResolution* resolution = m.mutable_encode()->mutable_resolution();
  resolution->set_width(width);
  resolution->set_height(height);
  return m;
}

TranscoderMessage makeEncodeClose(const std::string& id) {
  TranscoderMessage m;
  m.set_id(id);
  m.mutable_encode()->mutable_close()->set_close(true);
  return m;
}

}  // namespace protocol
