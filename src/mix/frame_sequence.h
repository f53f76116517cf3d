// The frame sequence's files: their names, their folder, and what their encoders hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mix/mix_run.h"

namespace mix_detail {

// folder/<title>-0001.<extension> for k = 1: numbered from 1 with at least four digits, and as
// many as count has.
std::string FrameFileName(const std::string& folder, const std::string& title, size_t k,
                          size_t count, const std::string& extension);

// The paths of count frames of the request: named after its output's title, in the frames'
// format.
std::vector<std::string> FramePaths(const MixRequest& request, const std::vector<MixFile>& files,
                                    size_t count);

// Checks that the frames' format holds pictures as large as the mix and that their names fit,
// then makes the request's frame folder when it is missing and checks that frames can be written
// there, before anything is decoded. False with the reason in outcome.detail; the folders it
// made go to outcome.madeFolders.
bool PrepareFrameFolder(const MixRequest& request, const std::vector<MixFile>& files,
                        MixOutcome& outcome);

// Removes the folders given, innermost first, each only while it is empty.
void RemoveMadeFolders(const std::vector<std::string>& folders);

// The memory count frames of width x height hold at once, all open together: each encoder's own
// working rows and buffers (a format encoded whole: the picture, its copy and the encoder's),
// and one row of every frame's bands, with sampleBits (8 or 16) bits a sample.
uint64_t FrameSequenceBytes(const FrameOptions& frames, size_t count, int64_t width, int64_t height,
                            int sampleBits = 8);

// "frame 3 of 300".
std::string FrameName(size_t k, size_t count);

}  // namespace mix_detail
