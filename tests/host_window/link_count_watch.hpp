// What the window tests of a link's sync share: the "Contexte" tab opened, and
// the link's count "Indexation : n / total" read while the sync runs.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/window_driver.hpp"

namespace tolvaranix::testing {

inline void wait_for_dashboard(Driver& d) {
    d.check(wait_until([&] { return d.page("return !!document.querySelector('.dashboard-tabs');") == "true"; }),
            "le tableau de bord ne s'affiche pas");
}

inline void click_context_tab(Driver& d) {
    const std::string clicked = d.page(
        "const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Contexte');"
        "if (!tab) return false; tab.click(); return true;");
    d.check(clicked == "true", "onglet Contexte introuvable");
}

// The counts a link's row showed, each new one kept once.
class LinkCounts {
public:
    explicit LinkCounts(int total) : total_(total), count_(fmt::format("Indexation : (\\d+) / {}", total)) {}

    void read(const std::string& shown) {
        std::smatch m;
        if (!std::regex_search(shown, m, count_)) return;
        const int n = std::stoi(m[1].str());
        if (seen_.empty() || seen_.back() != n) seen_.push_back(n);
    }

    // Several counts, each larger than the one before, the first below the total.
    void check_growing(Driver& d) const {
        std::string counts;
        for (int n : seen_) counts += fmt::format(" {}", n);
        d.check(seen_.size() >= 3, "comptes vus :" + counts);
        for (std::size_t i = 1; i < seen_.size(); ++i) d.check(seen_[i] > seen_[i - 1], "compte en recul :" + counts);
        d.check(!seen_.empty() && seen_.front() < total_, "comptes vus :" + counts);
    }

private:
    int total_;
    std::regex count_;
    std::vector<int> seen_;
};

}  // namespace tolvaranix::testing
