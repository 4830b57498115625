// Where Kestrova keeps its per-user state. Nothing here touches the file system: each
// writer creates what it needs when it writes.
//
// Data folder layout:
//   logs/native-host.log           native host failures, one line each
//   runtime/b10240/<backend>/      installed llama.cpp runtimes
//   runtime/downloads/b10240/      downloaded runtime archives
//   models/                        model files and their ".part" downloads
//   model-selection.json           the selected model channel
//   translations.db                the translation store (and its -wal, -shm, .lock)
//   translation-store.json         the store's cap
//   native-messaging/kestrova_helper.json   the browsers' host manifest
#pragma once

#include <string>
#include <string_view>

namespace kestrova::config {

// The data folder, computed afresh from the environment on every call; may be ".".
std::string AppDataDir();
// The data folder below a home folder override; a blank override means AppDataDir.
std::string AppDataDirForHome(std::string_view home);
std::string LogDir();
std::string NativeHostLogPath();
std::string RuntimeDir();

}  // namespace kestrova::config
