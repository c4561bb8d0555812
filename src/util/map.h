#ifndef TARNWICK_UTIL_MAP_H
#define TARNWICK_UTIL_MAP_H

/**
 * Copies the value a map holds under key into out and answers true; answers false with out untouched
 * when the key is absent.
 */
template <typename Map, typename Key, typename Value>
bool CopyMapValue(const Map& map, const Key& key, Value& out)
{
    const auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

#endif // TARNWICK_UTIL_MAP_H
