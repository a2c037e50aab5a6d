// Owners of posix_spawn's file actions and attributes, so every way out of a
// spawn releases them.
#pragma once

#include <spawn.h>

namespace tolvaranix::base {

struct SpawnFileActions {
    posix_spawn_file_actions_t a;
    SpawnFileActions() { posix_spawn_file_actions_init(&a); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&a); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t a;
    SpawnAttributes() { posix_spawnattr_init(&a); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&a); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace tolvaranix::base
