// Internal: the service reader's line splitting, apart so that it can be fed in any pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/diag.h"

namespace quenderly::service {

enum class Overlong {
    Drop, // the whole line goes, with one diagnostic
    Cut,  // the line's first cap bytes stay
};

// Splits bytes into lines at line feeds; a carriage return right before a line feed goes too.
class Lines {
public:
    Lines(std::size_t cap, Overlong overlong)
        : m_cap(cap)
        , m_overlong(overlong)
    {
    }

    template<typename OnLine>
    void feed(std::string_view bytes, OnLine const& on_line)
    {
        while (!bytes.empty()) {
            auto end = bytes.find('\n');
            auto piece = bytes.substr(0, end);
            if (!m_skipping)
                take(piece, on_line);
            if (end == std::string_view::npos)
                return;
            if (!m_skipping) {
                if (m_line.ends_with('\r'))
                    m_line.pop_back();
                on_line(m_line);
            }
            m_line.clear();
            m_skipping = false;
            bytes.remove_prefix(end + 1);
        }
    }

    // The end of the output: a last line without a line feed still counts.
    template<typename OnLine>
    void finish(OnLine const& on_line)
    {
        if (!m_skipping && !m_line.empty())
            on_line(m_line);
        m_line.clear();
    }

private:
    template<typename OnLine>
    void take(std::string_view piece, OnLine const& on_line)
    {
        if (m_line.size() + piece.size() <= m_cap) {
            m_line.append(piece);
            return;
        }
        if (m_overlong == Overlong::Cut) {
            m_line.append(piece.substr(0, m_cap - m_line.size()));
            on_line(m_line);
        } else {
            diag::print("dropped a line of the computer service longer than {} MiB", m_cap / (1024 * 1024));
        }
        m_line.clear();
        m_skipping = true;
    }

    std::size_t m_cap;
    Overlong m_overlong;
    std::string m_line;
    bool m_skipping { false }; // the rest of an overlong line
};

} // namespace quenderly::service
