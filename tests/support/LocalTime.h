#pragma once

#include <ctime>

// A calendar date and time as the C library's broken-down time.
inline struct tm calendarTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The moment of a local date and time (daylight saving as the zone has it).
inline time_t localTime(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm t = calendarTime(year, month, day, hour, minute, second);
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The moment of a date and time given in UTC.
inline time_t utcTime(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm t = calendarTime(year, month, day, hour, minute, second);
    return ::timegm(&t);
}
