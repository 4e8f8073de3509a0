#pragma once
// Saving what the export store holds: the token log as raw little-endian
// int32 (8 per frame, no header), and the audio as three 16-bit 48 kHz
// stereo WAV files: <path> (input mixed to mono on the left, output mixed
// to mono on the right), <stem>_input.wav and <stem>_output.wav.
// Both return false, after logging why, when nothing was saved or a write
// or close failed.

#include <string>

#include "processor/export_store.h"

namespace tamboril {

class TamborilProcessor;

bool save_tokens(const ExportStore& store, const std::string& path);
bool save_audio(const ExportStore& store, const std::string& path);

// The path without the extension of its last component.
std::string export_stem(const std::string& path);

bool TamborilSaveTokens(TamborilProcessor& processor, const std::string& path);
bool TamborilSaveAudio(TamborilProcessor& processor, const std::string& path);

}  // namespace tamboril
