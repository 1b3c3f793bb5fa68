#pragma once

// Small steps the installer's stages share (installer.cpp, installer_sources.cpp).

#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "update/update_types.h"

namespace tavrin::install_steps {

// A working folder made fresh for this install and readable by us alone, so nobody can plant
// a link inside it that would redirect the download or the extraction.
void createPrivateDirectory(const std::filesystem::path& dir);

// A milestone of the install: a named event of the log (tests stop a run at it), and its line
// on the console.
void step(const char* event, const std::string& line);

// The answer of an install stopped by its cancel token.
InstallResult cancelledInstall();

// An error, in the log and on the console.
void fail(const std::string& message);
// Logs what went wrong in the developer's terms and answers the user's sentence.
InstallResult failed(UpdateError error, const std::string& logLine, std::string userMessage);
// A failure to write where the disk has (almost) nothing left is a full disk, whatever the
// layer that met it called it.
bool diskNearlyFull(const std::filesystem::path& near);
// Why a download failed, in the user's terms.
InstallResult downloadFailure(const DownloadResult& download, const std::filesystem::path& near);
// A failed fetch of ranges, as downloadFailure words it.
InstallResult rangeFetchFailure(const std::string& error, NetError failure, const std::filesystem::path& near);
// Fetched bytes that are not the ones the manifest lists.
InstallResult notTheBuild(const std::string& why);
// Why an unpack gave nothing to install, in the user's terms.
InstallResult unpackFailure(const ExtractionResult& extracted, const std::filesystem::path& near);

}  // namespace tavrin::install_steps
