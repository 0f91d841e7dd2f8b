// quillvane_catalog_tool: what whoever maintains service catalogs needs to make keys,
// matcher snapshots, signature records and SET_SERVICE_CATALOG requests.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_service_catalog/signing.hpp"

namespace {

using namespace quillvane_service_catalog;

// Printed on stdout with exit status 2 when the command or its argument count matches nothing.
constexpr std::string_view USAGE =
    "usage: quillvane_catalog_tool COMMAND ARGS\n"
    "  keygen SECRET_FILE                   write a new secret key (hex, mode 0600), print the public key\n"
    "  public-key SECRET_FILE               print the public key of a secret key\n"
    "  snapshot CATALOG_FILE                print the canonical matcher snapshot of a catalog\n"
    "  sign-catalog SECRET_FILE CATALOG_FILE  print the signature record of a catalog\n"
    "  request SECRET_FILE SNAPSHOT_FILE    print the SET_SERVICE_CATALOG request for a snapshot\n";

// Returns 1 so that each failure path can end with return fail(...).
int fail(std::string_view message) {
    std::fprintf(stderr, "quillvane_catalog_tool: %.*s\n", static_cast<int>(message.size()), message.data());
    return 1;
}

Result<std::string> read_file(const char* path) { return read_catalog_file(path); }

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// args[0] is the program name. Each command matches only with its exact argument count, and
// anything else falls through to the usage at the end.
int run(std::span<char*> args) {
    if (args.size() < 2) {
        print(USAGE);
        return 2;
    }
    const std::string_view command = args[1];
    if ((command == "keygen" || command == "public-key") && args.size() == 3) {
        // keygen makes a new key and writes it to SECRET_FILE before printing, while public-key
        // only reads an existing file. Both print the public key in hex.
        Result<SigningKey> key = command == "keygen" ? generate_signing_key() : read_signing_key_file(args[2]);
        if (!key) return fail(key.error());
        if (command == "keygen") {
            if (auto written = write_signing_key_file(args[2], *key); !written) return fail(written.error());
        }
        print(hex_text(key->public_key) + "\n");
        return 0;
    }
    if (command == "snapshot" && args.size() == 3) {
        auto text = read_file(args[2]);
        if (!text) return fail(text.error());
        // What is printed is the canonical JSON of the validated catalog's matcher snapshot, not
        // the input text.
        auto catalog = ServiceCatalog::parse_and_validate(*text);
        if (!catalog) return fail(catalog.error());
        print(canonical_json(catalog->matcher_snapshot()) + "\n");
        return 0;
    }
    if (command == "sign-catalog" && args.size() == 4) {
        auto key = read_signing_key_file(args[2]);
        if (!key) return fail(key.error());
        auto text = read_file(args[3]);
        if (!text) return fail(text.error());
        // The catalog's raw file text, not a parsed form, is handed to signing.
        auto record = signature_record_for_catalog(*key, *text);
        if (!record) return fail(record.error());
        print(*record);
        return 0;
    }
    if (command == "request" && args.size() == 4) {
        auto key = read_signing_key_file(args[2]);
        if (!key) return fail(key.error());
        auto text = read_file(args[3]);
        if (!text) return fail(text.error());
        // The file's final line break is not part of the snapshot.
        std::string_view snapshot = *text;
        while (!snapshot.empty() && (snapshot.back() == '\n' || snapshot.back() == '\r')) snapshot.remove_suffix(1);
        // The loop above removes every trailing CR and LF, so "x\r\n\n" becomes "x". The size
        // limit applies to those trimmed bytes, the parse only refuses invalid JSON, and the
        // request is built from the trimmed bytes as they are.
        if (snapshot.size() > MAX_MATCHER_SNAPSHOT_BYTES) {
            return fail("service matcher snapshot exceeds " + std::to_string(MAX_MATCHER_SNAPSHOT_BYTES) + " bytes");
        }
        if (auto read = read_matcher_snapshot(snapshot); !read) {
            return fail("service matcher snapshot JSON is invalid: " + read.error());
        }
        print(catalog_request_line(*key, snapshot) + "\n");
        return 0;
    }
    print(USAGE);
    return 2;
}

}  // namespace

// argv is wrapped with argc entries, and run's return value becomes the exit status.
int main(int argc, char** argv) { return run(std::span<char*>(argv, static_cast<std::size_t>(argc))); }
