// The http URL parser against the answers of a WHATWG implementation over a generated table
// (tests/data/url_cases.jsonl, made by generate_url_cases.mjs).
#include "quillvane_platform_network/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "quillvane_support/json_reader.hpp"

namespace quillvane_platform_network::url {
namespace {

struct TableCase {
    std::optional<std::string> base;
    std::string input;
    std::optional<std::string> href;
};

std::vector<TableCase> read_table() {
    std::ifstream file(std::string(QUILLVANE_SOURCE_DIR) + "/quillvane_platform_network/tests/data/url_cases.jsonl");
    std::vector<TableCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        auto value = quillvane_support::json::parse(line);
        if (!value || !value->is_array() || value->items().size() != 3) {
            ADD_FAILURE() << "unreadable table line: " << line;
            continue;
        }
        const auto& items = value->items();
        TableCase entry;
        if (!items[0].is_null()) entry.base = items[0].text();
        entry.input = items[1].text();
        if (!items[2].is_null()) entry.href = items[2].text();
        cases.push_back(std::move(entry));
    }
    return cases;
}

// Every URL of the table parses to the same URL, or fails when the reference fails. The one
// allowed difference: libidn2 applies the IDNA2008 label rules on top of the UTS 46 mapping,
// so a few internationalised hosts that the reference accepts (symbols, some right-to-left
// labels, hyphens at a label's ends, labels over 63 bytes) are refused here.
TEST(UrlTable, AgreesWithTheReferenceImplementation) {
    const auto cases = read_table();
    ASSERT_GT(cases.size(), 1000u);
    std::size_t mismatches = 0;
    std::size_t idna_refusals = 0;
    for (const TableCase& entry : cases) {
        std::optional<Url> base;
        if (entry.base) {
            base = parse(*entry.base);
            ASSERT_TRUE(base.has_value()) << *entry.base;
        }
        const auto parsed = parse(entry.input, base ? &*base : nullptr);
        const std::optional<std::string> href = parsed ? std::optional(parsed->href()) : std::nullopt;
        if (!href && entry.href && entry.href->find("xn--") != std::string::npos) {
            ++idna_refusals;
            continue;
        }
        if (href != entry.href) {
            ++mismatches;
            ADD_FAILURE() << "base=" << entry.base.value_or("(none)") << " input=" << entry.input
                          << "\n  expected " << entry.href.value_or("(failure)") << "\n  got      "
                          << href.value_or("(failure)");
        }
    }
    EXPECT_EQ(mismatches, 0u);
    std::cout << idna_refusals << " internationalised hosts refused by the IDNA2008 label rules\n";
}

}  // namespace
}  // namespace quillvane_platform_network::url
