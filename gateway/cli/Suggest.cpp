/*
 * Finds the known name nearest to a mistyped one. Nearest sets how many slips it allows from the
 * word's length, then takes the candidate with the lowest EditDistance; both count decoded,
 * case-folded characters rather than bytes.
 */
#include "gateway/cli/Suggest.h"

#include <algorithm>

namespace gateway {

namespace {

// UTF-8 text as code points, so that "温度" is one character from "温度值";
// ASCII letters folded, so that "alarm" is near "ALARM".
std::u32string code_points(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(c - 'A' + 'a');
            ++i;
            continue;
        }
        // The lead byte gives the length; a stray continuation byte counts as one character, and
        // the loop below stops at the text's end.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

} // namespace

size_t EditDistance(const std::string& text_a, const std::string& text_b)
{
    const std::u32string a = code_points(text_a), b = code_points(text_b);
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= m; ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost 1 rather than 2, so "prot" is one step from "port".
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    // A third of the word, at least 2: "UpValu" finds "UpValue", "x" finds nothing.
    const size_t len = code_points(word).size();
    if (len < 2)
        return "";
    // Length 2 allows 1 edit, 7 allows 2 and 12 allows 4; staying below the length rules out a
    // word replaced throughout.
    const size_t limit = std::min(std::max<size_t>(2, len / 3), len - 1);
    std::string best;
    size_t best_d = limit + 1;
    for (const auto& c : candidates) {
        const size_t d = EditDistance(word, c);
        // The strict comparison lets the earliest of equally near candidates win.
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best;
}

} // namespace gateway
