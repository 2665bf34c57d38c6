// How the activity list groups rows by program. A row's program key is its SHA-256; a row that
// was not hashed (an unreadable file, an ended process) borrows the hash of a hashed row with the
// same path, else it is keyed by its path, else by its row id. The functions work on a vector the
// caller owns and take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/process_row.h"

namespace corvantis {

// One key per row, in row order: the hash, "path:" + lower-cased path, or "row:" + id.
std::vector<std::wstring> programKeys(const std::vector<ProcessRow>& rows);
std::vector<std::wstring> programKeys(const std::vector<const ProcessRow*>& rows);

// The index of the first row of each program key, in order (`firsts`), and for each how many rows
// carried its key (returned, at least 1).
std::vector<std::int32_t> groupRowsByProgram(const std::vector<const ProcessRow*>& rows,
                                             std::vector<std::size_t>& firsts);

// Keeps the first row of each program key, in order, and returns for each kept row how many rows
// carried its key (at least 1).
std::vector<std::int32_t> collapseRowsByProgram(std::vector<ProcessRow>& rows);

std::uint64_t countDistinctPrograms(const std::vector<ProcessRow>& rows);

}  // namespace corvantis
