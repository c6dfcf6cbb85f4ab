// Builds the concrete codec classes by family, so callers (the worker, the
// host bridges) hold them only through the abstract interfaces.
#ifndef CODEC_CODEC_FACTORY_H
#define CODEC_CODEC_FACTORY_H

#include <memory>
#include <string>

#include "AbstractDecoder.h"
#include "AbstractEncoder.h"

// Worker form: the codec maps "/dev/shm/" + name. Never null.
std::unique_ptr<AbstractDecoder> createDecoder(CodecFamily family, const std::string& name);
std::unique_ptr<AbstractEncoder> createEncoder(CodecFamily family, const std::string& name);

#endif
