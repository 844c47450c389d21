// Lexical helpers for local file-system paths ("/" separated): cleaning, joining, making
// absolute. Pure apart from AbsPath, which reads the working directory; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tandrel::model {

// The shortest equivalent path: repeated and trailing "/" removed, "." dropped, ".." resolved
// lexically ("/.." is "/"); "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result; "" when every part is empty.
std::string JoinPath(const std::vector<std::string_view>& parts);
// `path` made absolute against the working directory, cleaned.
core::Result<std::string> AbsPath(std::string_view path);
// A local path from outside (the front end, the journal) must hold no NUL byte: every system
// call would stop reading there and act on another path. "path [%v] holds a NUL byte".
core::Error CheckNoNul(std::string_view path);
// The text with control characters and bytes that are not well-formed UTF-8 written as \xNN,
// for log lines that name files.
std::string EscapeName(std::string_view text);

}  // namespace tandrel::model

namespace tandrel::model {

// An error for a failed system call on a path, "<op> <path>: <reason>", e.g.
// "stat /x: no such file or directory".
core::Error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace tandrel::model
