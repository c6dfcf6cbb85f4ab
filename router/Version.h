// What `transcoder --version` prints.
#ifndef ROUTER_VERSION_H
#define ROUTER_VERSION_H

#include <string>

// "transcoder <version>", followed by " (git <revision>)" when the program
// was built from a git checkout; no newline.
std::string versionLine();

#endif
