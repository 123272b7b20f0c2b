// Small inputs for the tool tests, made in memory, and a way to run a program
// from the build's tool directory.
#ifndef CORE_TESTING_TOOLS_TOOL_IMAGES_H_
#define CORE_TESTING_TOOLS_TOOL_IMAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/subprocess.h"

namespace core::tooltest {

// The build's tool directory (CORE_BINARY_DIR/tools).
std::string ToolsDir();

// Runs ToolsDir()/name with args, in the tool directory, as the adapters do.
ProcessResult RunTool(const std::string& name, const std::vector<std::string>& args);

// An 8-bit RGB (channels 3) or RGBA (channels 4) PNG of a smooth picture with
// many colours, so that quantising it is real work.
std::vector<std::uint8_t> MakePng(int width, int height, int channels);

// A GIF of a colourful pattern with a 256-colour global palette.
std::vector<std::uint8_t> MakeGif(int width, int height);

// A photo-like JPEG (4:2:0, quality 90).
std::vector<std::uint8_t> MakeJpeg(int width, int height);

// jpeg with one more segment (marker 0xFFxx, payload without the length
// field) right after the SOI marker.
std::vector<std::uint8_t> AddJpegSegment(const std::vector<std::uint8_t>& jpeg, int marker,
                                         const std::vector<std::uint8_t>& payload);

std::vector<std::uint8_t> Bytes(const std::string& s);
std::string Text(const std::vector<std::uint8_t>& b);

}  // namespace core::tooltest

#endif  // CORE_TESTING_TOOLS_TOOL_IMAGES_H_
