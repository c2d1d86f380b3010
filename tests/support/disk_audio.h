#pragma once

#include <filesystem>

#include "scoped_environment.h"

// SDL's disk audio driver, writing what is played to a file, for the life of the value: 1 ms a buffer
// instead of real time. On Windows the buffers stay at real time: SDL reads variables there into one
// shared buffer, so reading the delay would overwrite the file name it has just read.
#ifdef _WIN32
inline constexpr const char* disk_audio_delay = nullptr;
#else
inline constexpr const char* disk_audio_delay = "1";
#endif

struct DiskAudio {
    ScopedEnvironment driver{"SDL_AUDIODRIVER", "disk"};
    ScopedEnvironment file;
    ScopedEnvironment delay{"SDL_DISKAUDIODELAY", disk_audio_delay};

    explicit DiskAudio(const std::filesystem::path& output) : file("SDL_DISKAUDIOFILE", output.string().c_str()) {}
};
