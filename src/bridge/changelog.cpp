/*
 * Limits the change lines told in a window of time and folds the surplus into one summary.
 * changed() first asks heldBack() for a summary that is due, then either returns the new line or
 * adds it to the held counts, which heldBack() empties once it has told them. When no further
 * change comes, the summary appears only if the caller asks heldBack() itself, so it has to do
 * that from time to time.
 */
#include "bridge/changelog.h"

#include <algorithm>
#include <vector>

namespace {

// "alpha (40), beta (2) and 3 more": the most frequent first, at most three,
// so that the line stays short whatever the flood.
std::string counted(const std::map<std::string, std::size_t> &counts)
{
    std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
    // The map yields names in order and the stable sort keeps that order among equal counts, so
    // equal counts always give the same text.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string text;
    const std::size_t shown = std::min<std::size_t>(sorted.size(), 3);
    for (std::size_t i = 0; i < shown; ++i)
        text += (i ? ", " : "") + sorted[i].first + " (" + std::to_string(sorted[i].second) + ")";
    if (sorted.size() > shown)
        text += " and " + std::to_string(sorted.size() - shown) + " more";
    return text;
}

} // namespace

std::vector<std::string> ChangeLog::changed(const std::string &kit, const std::string &what,
                                            const std::string &source, Clock::time_point now)
{
    std::vector<std::string> lines;
    if (std::optional<std::string> held = heldBack(now))
        lines.push_back(std::move(*held)); // opens the new window
    else if (!m_windowOpen || now - m_windowStart >= Window) {
        m_windowOpen = true;
        m_windowStart = now;
        m_told = 0;
    }
    const std::string by = source.empty() ? "the bridge" : source;
    std::string line = "kit " + kit + ": " + what + ", set by " + by;
    if (m_told < Burst) {
        ++m_told;
        lines.push_back(std::move(line));
        return lines;
    }
    ++m_held;
    ++m_kits[kit];
    ++m_sources[by];
    m_last = std::move(line);
    return lines;
}

std::optional<std::string> ChangeLog::heldBack(Clock::time_point now)
{
    if (m_held == 0 || now - m_windowStart < Window)
        return std::nullopt;
    std::string line = std::to_string(m_held) + (m_held == 1 ? " more change" : " more changes") +
                       " not logged one by one (at most " + std::to_string(Burst) +
                       " lines a second): on kits " + counted(m_kits) + ", by " +
                       counted(m_sources) + "; the last: " + m_last;
    m_held = 0;
    m_kits.clear();
    m_sources.clear();
    m_last.clear();
    // The summary opens a window of its own, so that lines and summaries
    // together stay bounded.
    m_windowOpen = true;
    m_windowStart = now;
    // The summary is the first line of its window, which leaves nine of the ten in Burst for
    // changes.
    m_told = 1;
    return line;
}
