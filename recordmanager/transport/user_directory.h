// The per-user directory that holds the daemon's socket and lock: only its owner may reach it,
// so that no other user can put a socket of theirs in the way or talk to ours.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "recordmanager/contract/outcome.h"

namespace recordmanager {

inline constexpr std::string_view kSocketName = "socket";
inline constexpr std::string_view kLockName = "lock";
// Left by a client whose call a daemon let time out (client.h).
inline constexpr std::string_view kSilentMarkName = "silent";

// $RECORD_MANAGER_DIR when set and not empty, else $XDG_RUNTIME_DIR/record-manager, else
// FallbackDirectory(uid, $HOME). `lookup` returns the variable's value, or nullptr when unset. A
// relative value is taken against `workingDirectory`, so that the path is the same whatever
// directory it is used from later (the daemon runs in /).
std::string UserDirectoryPath(const std::function<const char*(const char*)>& lookup, uid_t uid,
                              const std::string& workingDirectory);

// The token file in a user's home that names the fallback directory.
inline constexpr std::string_view kTokenFileName = ".record-manager-token";

// The directory when neither variable is set: /tmp/record-manager-<uid>-<token>, the token 16
// random hexadecimal digits kept in `home`/.record-manager-token (made on first use, mode 0600),
// so that no other user can know the name before it is made, nor make it first to deny the user
// a record manager. Should another user make it all the same (having seen the name, after /tmp
// was emptied), a new token is drawn. Without a home of the user's own (`home` null, relative,
// or a token file that is not the user's), /tmp/record-manager-<uid>, which any user could make
// first. Either is checked as every place is (CheckUserDirectory).
std::string FallbackDirectory(uid_t uid, const char* home);

// The same from the process's environment, real uid and current directory.
std::string UserDirectoryPath();

// Checks with lstat that `path` is a directory of mode 0700 owned by `uid`. With `create`, a
// missing directory is made with mode 0700 first (its parent must exist). A directory that is
// refused has a sentence saying what is wrong with it as its detail, and a status:
//   kStatusFileNotFound      it does not exist (without `create`), or its parent does not
//   kStatusPermissionDenied  not a directory (a symbolic link is refused too), another user's,
//                            or a mode other than rwx for the owner alone
//   kStatusInvalidFileName   the socket's path would not fit a socket address
//   kStatusIoError           it cannot be looked at or made (the errno kept)
Outcome CheckUserDirectory(const std::string& path, uid_t uid, bool create);

}  // namespace recordmanager
