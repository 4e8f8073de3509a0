// Writes the factory presets' preview clips into a folder: short grooves
// synthesised from scratch (kick, snare, hats, a bass line, chords), the
// same bytes on every run. The formats vary on purpose (WAV and FLAC, 48 and
// 44.1 kHz, stereo and mono), all of them formats libsndfile reads.
//
//   make_preset_previews <folder>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

// One beat lasts 60 / 112, about 0.536 s, so the eight beats take about 4.29 s.
constexpr double kTempo = 112.0;  // beats per minute
constexpr int kBeats = 8;         // two bars of 4/4

// Both channels have the same length, and voices are summed into them without a limit; finish()
// brings the level into range once all parts are in.
struct Clip {
  double rate;
  std::vector<float> left, right;

  Clip(double r, double seconds)
      : rate(r), left(static_cast<size_t>(seconds * r), 0.0f), right(static_cast<size_t>(seconds * r), 0.0f) {}
  size_t frames() const { return left.size(); }
  size_t at(double seconds) const { return static_cast<size_t>(seconds * rate); }
  void add(size_t i, float value, float pan) {
    // Samples past the end are dropped, so a voice may start near the end and have its tail cut.
    if (i >= frames()) return;
    // Pan 0 gives full level on both sides and -0.3 gives 1.3 left, 0.7 right. The two factors
    // always add up to 2, so the mono average does not depend on pan.
    left[i] += value * (1.0f - pan);
    right[i] += value * (1.0f + pan);
  }
};

double beat_seconds() { return 60.0 / kTempo; }

// Deterministic white noise in [-1, 1].
struct Noise {
  // The fixed seed and the wrap of unsigned arithmetic make the sequence repeat exactly on each
  // run.
  std::uint32_t state = 0x12345678u;
  float next() {
    state = state * 1664525u + 1013904223u;
    // Uses the upper 24 bits, which a float holds exactly; the low bits of such a generator repeat
    // quickly. The result runs from -1 to just under 1.
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
};

// Each 12 notes double the frequency: 69 gives 440 Hz, 57 gives 220 and 33 gives 55.
double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

void kick(Clip& clip, double start) {
  const size_t s = clip.at(start);
  double phase = 0.0;
  for (size_t i = 0; i < clip.at(0.35); ++i) {
    const double t = static_cast<double>(i) / clip.rate;
    const double hz = 48.0 + 80.0 * std::exp(-t * 28.0);
    // The pitch falls from 128 Hz towards 48, so phase is summed step by step; multiplying the
    // current pitch by t would bend the sweep.
    phase += 2.0 * std::numbers::pi * hz / clip.rate;
    clip.add(s + i, static_cast<float>(0.9 * std::sin(phase) * std::exp(-t * 9.0)), 0.0f);
  }
}

void snare(Clip& clip, double start, Noise& noise) {
  const size_t s = clip.at(start);
  for (size_t i = 0; i < clip.at(0.2); ++i) {
    const double t = static_cast<double>(i) / clip.rate;
    const double body = 0.35 * std::sin(2.0 * std::numbers::pi * 185.0 * t) * std::exp(-t * 30.0);
    const double rattle = 0.45 * noise.next() * std::exp(-t * 18.0);
    clip.add(s + i, static_cast<float>(body + rattle), 0.1f);
  }
}

void hat(Clip& clip, double start, Noise& noise, float level) {
  const size_t s = clip.at(start);
  float previous = 0.0f;
  for (size_t i = 0; i < clip.at(0.06); ++i) {
    const double t = static_cast<double>(i) / clip.rate;
    const float n = noise.next();
    const float high = n - previous;  // a first difference keeps the top end
    previous = n;
    clip.add(s + i, static_cast<float>(level * high * std::exp(-t * 70.0)), -0.3f);
  }
}

// A low-passed sawtooth note.
void bass_note(Clip& clip, double start, double seconds, int midi) {
  const size_t s = clip.at(start);
  const double hz = note_hz(midi);
  double phase = 0.0, low = 0.0;
  // One-pole low-pass coefficient for a 600 Hz cutoff, about 0.0755 at 48 kHz. Deriving it from
  // the rate keeps the tone alike at other rates.
  const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * 600.0 / clip.rate);
  const size_t n = clip.at(seconds);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / clip.rate;
    phase += hz / clip.rate;
    // Keeps phase in [0, 1), which the next line maps to a sawtooth between -1 and 1.
    phase -= std::floor(phase);
    low += a * ((2.0 * phase - 1.0) - low);
    // A 10 ms ramp down here and a 5 ms ramp up below keep the note from clicking at its ends.
    const double release = std::min(1.0, static_cast<double>(n - i) / (0.01 * clip.rate));
    const double env = std::min(1.0, t / 0.005) * std::exp(-t * 2.5) * release;
    clip.add(s + i, static_cast<float>(0.55 * low * env), 0.0f);
  }
}

// Detuned sines with a slow swell, spread across the stereo field.
void chord(Clip& clip, double start, double seconds, const std::vector<int>& notes, float level) {
  const size_t s = clip.at(start);
  const size_t n = clip.at(seconds);
  for (size_t k = 0; k < notes.size(); ++k) {
    const double hz = note_hz(notes[k]);
    // Four notes land at -0.6, -0.2, 0.2 and 0.6. A single note stays in the centre, which also
    // avoids dividing by zero.
    const float pan =
        notes.size() > 1 ? -0.6f + 1.2f * static_cast<float>(k) / static_cast<float>(notes.size() - 1) : 0.0f;
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / clip.rate;
      const double env = std::min(1.0, t / 0.25) * std::min(1.0, static_cast<double>(n - i) / (0.3 * clip.rate));
      // The second sine is 0.3 % sharp, so a 220 Hz note beats about 0.66 times a second.
      const double v =
          std::sin(2.0 * std::numbers::pi * hz * t) + 0.5 * std::sin(2.0 * std::numbers::pi * hz * 1.003 * t);
      clip.add(s + i, static_cast<float>(level * v * env), pan);
    }
  }
}

// Snare and hats draw from one noise stream, so changing the order of these calls changes the
// output bytes. Counting beats from 0, kicks fall on 0, 2, 4, 6 and on 3.5 and 7.5, snares on 1,
// 3, 5, 7, and the hats are louder on the beat than between beats.
void drums(Clip& clip, Noise& noise) {
  const double b = beat_seconds();
  for (int beat = 0; beat < kBeats; ++beat) {
    if (beat % 2 == 0) kick(clip, beat * b);
    if (beat % 4 == 3) kick(clip, (beat + 0.5) * b);
    if (beat % 2 == 1) snare(clip, beat * b, noise);
    for (int eighth = 0; eighth < 2; ++eighth) hat(clip, (beat + 0.5 * eighth) * b, noise, eighth ? 0.18f : 0.28f);
  }
}

void bass_line(Clip& clip) {
  const double b = beat_seconds();
  const int notes[kBeats] = {33, 33, 36, 38, 40, 40, 38, 36};  // A1 A1 C2 D2 E2 E2 D2 C2
  // Each note fills 90 % of its beat, about 0.48 s, leaving a short gap before the next.
  for (int beat = 0; beat < kBeats; ++beat) bass_note(clip, beat * b, 0.9 * b, notes[beat]);
}

void chords(Clip& clip, float level) {
  const double b = beat_seconds();
  chord(clip, 0.0, 4 * b, {57, 60, 64, 67}, level);    // Am7
  chord(clip, 4 * b, 4 * b, {53, 57, 60, 64}, level);  // Fmaj7
}

// Scales to a peak of 0.8 and fades both ends.
void finish(Clip& clip) {
  float peak = 0.0f;
  for (size_t i = 0; i < clip.frames(); ++i) peak = std::max({peak, std::fabs(clip.left[i]), std::fabs(clip.right[i])});
  const float gain = peak > 0.0f ? 0.8f / peak : 1.0f;
  const size_t fade = clip.at(0.005);
  for (size_t i = 0; i < clip.frames(); ++i) {
    // Distance to the nearer end. At 48 kHz the fade is 240 samples, and the first and last
    // samples become exactly 0. An empty clip never enters the loop, so the subtraction cannot
    // wrap.
    const size_t edge = std::min(i, clip.frames() - 1 - i);
    const float f = edge < fade ? static_cast<float>(edge) / static_cast<float>(fade) : 1.0f;
    clip.left[i] *= gain * f;
    clip.right[i] *= gain * f;
  }
}

bool write(const std::string& path, const Clip& clip, int format, int channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(clip.rate);
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    // With no handle to ask, sf_strerror(nullptr) gives the error of the failed open.
    std::fprintf(stderr, "make_preset_previews: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  std::vector<float> data(clip.frames() * static_cast<size_t>(channels));
  for (size_t i = 0; i < clip.frames(); ++i) {
    if (channels == 1) {
      // Averaging keeps the mono signal within the 0.8 peak set by finish().
      data[i] = 0.5f * (clip.left[i] + clip.right[i]);
    } else {
      data[2 * i] = clip.left[i];
      data[2 * i + 1] = clip.right[i];
    }
  }
  const auto frames = static_cast<sf_count_t>(clip.frames());
  // Counts frames, one sample per channel, not single floats. libsndfile converts the floats to
  // the 16-bit format chosen by the caller.
  const bool ok = sf_writef_float(file, data.data(), frames) == frames;
  sf_close(file);
  if (!ok) std::fprintf(stderr, "make_preset_previews: cannot write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_preset_previews <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  // The extra 0.4 s holds the tails: the kick at beat 7.5 starts at about 4.02 s and rings until
  // 4.37 s, past the last beat's end.
  const double seconds = kBeats * beat_seconds() + 0.4;
  bool ok = true;

  {
    Clip clip(48000.0, seconds);
    bass_line(clip);
    finish(clip);
    // &= still calls write() after an earlier failure, so the remaining clips are attempted and
    // the exit code becomes 1.
    ok &= write(folder + "/deep-bass.wav", clip, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);
  }
  {
    Clip clip(44100.0, seconds);
    Noise noise;
    drums(clip, noise);
    finish(clip);
    ok &= write(folder + "/tight-kit.flac", clip, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2);
  }
  {
    Clip clip(48000.0, seconds);
    Noise noise;
    drums(clip, noise);
    bass_line(clip);
    chords(clip, 0.08f);
    finish(clip);
    ok &= write(folder + "/full-band.wav", clip, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);
  }
  {
    Clip clip(48000.0, seconds);
    // finish() rescales the clip, so the level matters little here; in the full mix it sets the
    // chords against drums and bass.
    chords(clip, 0.2f);
    finish(clip);
    ok &= write(folder + "/glass-pads.flac", clip, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1);
  }
  return ok ? 0 : 1;
}
