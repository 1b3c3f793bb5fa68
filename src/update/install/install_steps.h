#pragma once

// Small steps the installer's stages share (installer.cpp, installer_delta.cpp).

#include <filesystem>
#include <string>

#include "update/update_types.h"

namespace tavrin::install_steps {

// A working folder made fresh for this install and readable by us alone, so nobody can plant
// a link inside it that would redirect the download or the extraction.
void createPrivateDirectory(const std::filesystem::path& dir);

// A milestone of the install: in the log, and on the console trace that tests stop a run at.
void step(const std::string& line);

// The answer of an install stopped by its cancel token.
InstallResult cancelledInstall();

}  // namespace tavrin::install_steps
