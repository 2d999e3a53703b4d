// UTC time as seconds since 1970-01-01 00:00:00: the system clock, FILETIME
// values and the text form "YYYY-MM-DDThh:mm:ssZ", on the proleptic
// Gregorian calendar.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace reporter {

// "YYYY-MM-DDThh:mm:ssZ" for years 0000 to 9999; false for anything else
// (another form, a day the calendar lacks, a time past 23:59:59).
bool ParseUtcTime(std::string_view text, int64_t* seconds);
// The time of a date and a time of day; false for a day the calendar lacks
// or a time past 23:59:59.
bool CivilToUtcSeconds(int64_t year, unsigned month, unsigned day, unsigned hour,
                       unsigned minute, unsigned second, int64_t* seconds);
// The text form; a time outside years 0000 to 9999 comes out clamped to them.
// May throw std::bad_alloc.
std::string FormatUtcTime(int64_t seconds);

// The current UTC time from the system clock.
int64_t CurrentUtcSeconds();
// A FILETIME (100 ns since 1601) as seconds since 1970, rounded down.
int64_t FileTimeToUtcSeconds(uint64_t file_time);
int64_t FileTimeToUtcSeconds(const FILETIME& file_time);

}  // namespace reporter
