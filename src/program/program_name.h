// The name and the version that addonsmith's programs show, shared by the build and the inspector.
#ifndef ADDONSMITH_PROGRAM_NAME_H
#define ADDONSMITH_PROGRAM_NAME_H

constexpr const char *PROGRAM_NAME = "addonsmith";
constexpr const char *PROGRAM_VERSION = "v1.2";

#endif
