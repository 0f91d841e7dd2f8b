/*
 * Turns one line of a text packet dumper's output into a TextCaptureLine, then hands its DNS and
 * TLS mappings to the capture state. parse_text_capture_line looks for three independent things in
 * the trimmed line: an endpoint pair around the first " > ", the first DNS question with a
 * nonempty name, and a server_name word. Answers are read only once a question name has been
 * found. Endpoint tokens go through parse_host_port_token. apply_text_capture_line does no parsing
 * of its own and only checks which parts are present.
 */
#include "quillvane_capture_helper/helper_runtime/collector/text_capture.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

using quillvane_capture::packet::normalize_host;

namespace {

constexpr std::string_view ENDPOINT_ARROW = " > ";
// Tried in this order; the first marker whose following word leaves a nonempty name sets the query
// name, so a line holding both " A? " and " AAAA? " takes the A name.
constexpr std::array<std::string_view, 4> QUESTION_MARKERS = {" A? ", " AAAA? ", " HTTPS? ", " SVCB? "};
// Answers are read from the first ": " of the whole line onward, wherever that falls relative to
// the question marker.
constexpr std::string_view ANSWERS_AFTER = ": ";
constexpr std::string_view SERVER_NAME_MARKER = "server_name ";
constexpr std::string_view ANSWER_TRIM = "(),;[]{}";

bool is_address_text(std::string_view text) { return quillvane_support::IpAddress::parse(text).has_value(); }

std::string_view strip_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// The first word after the first occurrence of `marker`; empty when there is none.
std::string_view first_word_after(std::string_view line, std::string_view marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return {};
    const auto words = quillvane_support::split_whitespace(line.substr(at + marker.size()));
    return words.empty() ? std::string_view{} : words.front();
}

// Takes an optional leading '+' and then digits only: "+443" gives 443, while "", "0", "4a" and
// "65536" give none.
std::optional<std::uint16_t> parse_text_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so the value never exceeds 655359 and cannot overflow however
        // long the text is.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<TextEndpoint> parse_host_port_token(std::string_view token) {
    // Trailing colons go before trailing commas, so both "host.80," and "host.80:" end in the
    // port.
    token = strip_trailing(strip_trailing(quillvane_support::trim(token), ':'), ',');
    if (token.find('(') != std::string_view::npos) return std::nullopt;
    std::string host;
    std::string_view port_text;
    if (token.starts_with('[')) {
        const std::size_t close = token.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = normalize_host(token.substr(1, close - 1));
        std::string_view rest = quillvane_support::trim(token.substr(close + 1));
        // One '.' or ':' between ']' and the port is dropped, so "[2001:db8::1]:443" and
        // "[2001:db8::1].443" give the same endpoint.
        if (!rest.empty() && (rest.front() == '.' || rest.front() == ':')) rest.remove_prefix(1);
        port_text = rest;
    } else {
        if (is_address_text(normalize_host(token))) return std::nullopt;
        const std::size_t dot = token.rfind('.');
        if (dot == std::string_view::npos) return std::nullopt;
        host = normalize_host(token.substr(0, dot));
        port_text = token.substr(dot + 1);
    }
    if (host.empty()) return std::nullopt;
    auto port = parse_text_port(port_text);
    if (!port) return std::nullopt;
    return TextEndpoint{std::move(host), *port};
}

TextCaptureLine parse_text_capture_line(std::string_view raw) {
    const std::string_view line = quillvane_support::trim(raw);
    TextCaptureLine parsed;

    if (const std::size_t arrow = line.find(ENDPOINT_ARROW); arrow != std::string_view::npos) {
        const auto before = quillvane_support::split_whitespace(line.substr(0, arrow));
        const auto after = quillvane_support::split_whitespace(line.substr(arrow + ENDPOINT_ARROW.size()));
        if (!before.empty() && !after.empty()) {
            // Only the word just before the arrow and the word just after it are read, and both
            // must parse or no endpoints are kept.
            auto source = parse_host_port_token(before.back());
            auto destination = parse_host_port_token(after.front());
            if (source && destination) parsed.endpoints.emplace(std::move(*source), std::move(*destination));
        }
    }

    for (std::string_view marker : QUESTION_MARKERS) {
        if (line.find(marker) == std::string_view::npos) continue;
        std::string name = normalize_host(strip_trailing(first_word_after(line, marker), '.'));
        if (!name.empty()) {
            parsed.query_name = std::move(name);
            break;
        }
    }

    if (parsed.query_name) {
        if (const std::size_t at = line.find(ANSWERS_AFTER); at != std::string_view::npos) {
            // The set sorts the answers and drops repeats before they are copied into the vector.
            std::set<std::string> answers;
            for (std::string_view word : quillvane_support::split_whitespace(line.substr(at + ANSWERS_AFTER.size()))) {
                const std::size_t first = word.find_first_not_of(ANSWER_TRIM);
                if (first == std::string_view::npos) continue;
                word = word.substr(first, word.find_last_not_of(ANSWER_TRIM) - first + 1);
                word = strip_trailing(word, '.');
                if (is_address_text(word)) answers.insert(normalize_host(word));
            }
            parsed.answers.assign(answers.begin(), answers.end());
        }
    }

    if (line.find(SERVER_NAME_MARKER) != std::string_view::npos) {
        // Commas are stripped before dots, so "example.com.," yields "example.com".
        std::string name =
            normalize_host(strip_trailing(strip_trailing(first_word_after(line, SERVER_NAME_MARKER), ','), '.'));
        if (!name.empty()) parsed.server_name = std::move(name);
    }
    return parsed;
}

void apply_text_capture_line(state::CaptureState& state, const TextCaptureLine& line) {
    if (line.query_name) {
        for (const auto& address : line.answers) state.observe_dns_answer_mapping(*line.query_name, address);
    }
    // A server name is dropped unless the same line also gave a parsed endpoint pair.
    if (line.server_name && line.endpoints) {
        const auto& [source, destination] = *line.endpoints;
        state.observe_tls_server_name_mapping(*line.server_name, source.host, source.port, destination.host,
                                              destination.port);
    }
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
