#pragma once

// libavformat, libavcodec and libavutil are loaded by the first call into them (libraries.cpp).

namespace tavrin::audio::ffmpeg {

// Loads all three now, unless a call already has, for a thread that must not pay for it later:
// with the libraries they pull in, the load takes about 150 ms of CPU on an idle machine and
// seconds on a loaded one.
void load_libraries();

}  // namespace tavrin::audio::ffmpeg
