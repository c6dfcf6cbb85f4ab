// Media files for the core client: the input of a transcode
// (MediaInput.h), its output plan and writer (MediaOutput.h), and the
// synthetic test clip (TestClip.h).
#ifndef TOOLS_CORECLIENT_MEDIA_FILES_H
#define TOOLS_CORECLIENT_MEDIA_FILES_H

#include "MediaInput.h"
#include "MediaOutput.h"
#include "TestClip.h"

#endif
