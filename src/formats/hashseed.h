#pragma once
#include <QtGlobal>

#include <chrono>

// The XPM reader's and writer's hash tables mix their keys with a seed taken from where
// the table lies and from the clock, so that no file or picture can be made whose keys
// all land together and make reading or writing take quadratic time.
inline quint64 seedFor(const void *table)
{
    return quint64(reinterpret_cast<quintptr>(table)) * 0x9E3779B97F4A7C15ull
           ^ quint64(std::chrono::steady_clock::now().time_since_epoch().count());
}

inline quint64 mix(quint64 x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}
