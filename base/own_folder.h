// Folders the programs keep files of their own in (the language file's clear copy, the single-instance
// lock, the kept drawings): only a real folder of the user's is used, never a link or one that another
// user made first or may write to.
#pragma once

#include <string>

// Who besides the user may use an own folder.
enum class OthersMay {
    Enter,   // read and enter it, but not write to it
    Nothing, // neither enter nor read it: for files that hold something in clear
};

// Whether `path` is a real folder (not a link) of this user that nobody else may write to, nor more than
// `others` says.
bool IsOwnFolder(const std::string& path, OthersMay others);

// Makes `path` owner-only when it is missing; true when `path` is then an own folder.
bool MakeOwnFolder(const std::string& path, OthersMay others);
