#pragma once
// A fresh folder below the system temporary folder, removed with everything in it at the end; also the
// LOCALAPPDATA of the test while it lives.

#include <filesystem>
#include <string>

#include "../support/scoped_environment.h"
#include "../support/temp_folder.h"

class TemporaryFolder {
    TempFolder folder_;  // made before `path` reads it

public:
    std::filesystem::path path = folder_.path;
};

class LocalAppData : public TemporaryFolder {
public:
    LocalAppData() : local_("LOCALAPPDATA", path.string().c_str()) {}

private:
    ScopedEnvironment local_;
};
