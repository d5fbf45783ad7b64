#pragma once
// Pins the local time zone for one test (TZ + tzset) and restores it after.
// Not for tests that run other threads while the zone changes.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testing_support {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// 100-ns units since 1970 of a UTC calendar time (for building test instants).
inline int64_t unix100nsUtc(int year, int month, int day, int hour, int minute, int second, int millisecond = 0)
{
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<int64_t>(::timegm(&parts)) * 10'000'000 + static_cast<int64_t>(millisecond) * 10'000;
}

} // namespace testing_support
