// The two formats of an export of listed rows, JSON and CSV, and the records they are built from.
// Plain functions of their arguments; nothing here reads or writes a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/process_row.h"
#include "files/file_monitor.h"

namespace corvantis {

enum class ExportValueKind : std::int32_t { Text = 0, Number = 1, Boolean = 2 };

struct ExportField {
  const char* key = "";
  std::wstring value;  // in its final written form
  ExportValueKind kind = ExportValueKind::Text;
};
using ExportRecord = std::vector<ExportField>;

// Local ISO 8601 time with milliseconds and the UTC offset ("2026-12-15T13:04:05.120+01:00");
// empty for 0.
std::wstring isoTimeText(std::uint64_t fileTime);
// A JSON string literal, quotes included. An unpaired surrogate is written as \udxxx so the path
// it belongs to is kept exactly (UTF-8 could only replace it).
std::wstring jsonEscape(const std::wstring& text);
// One CSV cell, with the formula guard.
std::wstring csvCell(const std::wstring& value);
ExportRecord exportHeader(const std::wstring& view, const std::wstring& filter, const std::wstring& capture,
                          std::uint64_t count);
ExportRecord exportFileEvent(const FileEvent& event);
ExportRecord exportProcessRow(const ProcessRow& row);
std::wstring rowsToJson(const ExportRecord& header, const std::vector<ExportRecord>& rows);
std::wstring rowsToCsv(const std::vector<ExportRecord>& rows);

}  // namespace corvantis
