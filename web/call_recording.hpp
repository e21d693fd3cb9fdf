// Names of call recordings and screenshots, and the remux that makes a finished recording
// seekable.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zorv::web {

// "YYYYMMDD_HHMMSS_mmm" in local time, followed by ext.
std::string CallMediaFileName(std::chrono::system_clock::time_point t, std::string_view ext);
// ".mp4" when the codec text names MP4 (any case), else ".webm".
std::string CallRecordingExtension(std::string_view codec);

// Where ffmpeg is: the first absolute entry of PATH that holds an executable "ffmpeg"; empty
// when none (relative entries and the current folder are never searched).
std::string FindFfmpeg();
// Rewrites folder/fileName with ffmpeg (stream copy; "+faststart" for .mp4) so players can seek;
// without ffmpeg the file stays as written.
void fixRecordingFile(const std::string& folder, const std::string& fileName);

}  // namespace zorv::web
