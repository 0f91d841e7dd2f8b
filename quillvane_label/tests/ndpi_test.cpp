// The nDPI binding against stand-in libraries (loading, its errors and their clean-up, the
// lifetime of flows) and in-process stand-in functions (packet inspection, protocol names,
// hostname and address classification); the refusal of Debian's own nDPI and the adapter
// over it when they are installed, whose hostname classification sees no packet inspected
// before.
#include "quillvane_label/ndpi.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_label/naming.hpp"
#include "quillvane_label/tests/stand_in/ndpi_stand_in.hpp"

namespace {

namespace ndpi = quillvane_label::ndpi;
namespace stand_in = quillvane_label::ndpi::stand_in;
namespace fb = quillvane_capture::test;
using Kind = ndpi::NDpiLoadError::Kind;
using ndpi::NDpiClassificationResult;
using ndpi::NDpiClassifier;
using ndpi::NDpiLoader;

// Copies only the first call_count entries of the control block's call log, so a whole call
// sequence can be compared with one EXPECT_EQ and stale entries past the count are ignored.
std::vector<std::string> calls_of(const stand_in::Control& control) {
    return std::vector<std::string>(control.calls, control.calls + control.call_count);
}

// A stand-in library held open by the test, so its control block outlives the binding's
// own handle.
struct StandInLibrary {
    void* handle = nullptr;
    stand_in::Control* control = nullptr;

    // The test opens the same path with RTLD_LOCAL before the binding does, so both get one loaded
    // image and share one control block. The block is then reset so counters and the call log
    // start empty. If dlopen fails, control stays null, which every test asserts before touching
    // it.
    explicit StandInLibrary(const char* path) {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        // The library exports an accessor function rather than the block itself; calling it yields
        // the block's address inside this loaded image.
        auto* access = reinterpret_cast<stand_in::ControlAccess*>(::dlsym(handle, stand_in::CONTROL_SYMBOL));
        control = access();
        *control = stand_in::Control{};
    }
    // Drops only the test's own reference; the image stays mapped while the binding still holds
    // its handle.
    ~StandInLibrary() {
        if (handle != nullptr) ::dlclose(handle);
    }
};

// The owner defaults to the effective uid because the built and copied libraries belong to the
// running user, and the loader refuses a file whose owner is not required_owner_uid.
NDpiLoader loader_of(std::string path, std::uint32_t owner = ::geteuid()) {
    NDpiLoader loader;
    loader.set_override_library_path(std::move(path));
    loader.required_owner_uid = owner;
    return loader;
}

class ScratchDir {
public:
    // The process id in the name keeps concurrently running test processes out of each other's
    // directory; create_directories also succeeds when the directory already exists.
    ScratchDir() : path_(std::filesystem::temp_directory_path() / ("ndpi-test-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    // remove_all deletes every copy, pipe and text file, including those a failed assertion left
    // behind.
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    // overwrite_existing lets a rerun replace an old copy. The mode is applied after copying so
    // the file has exactly the requested bits: 0664, for example, leaves group write set.
    std::string copy(const char* from, const char* name, std::filesystem::perms mode) const {
        const auto to = path_ / name;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, mode);
        return to;
    }
    // A named pipe, which is not a regular file. A failed mkfifo is recorded as a non-fatal
    // expectation and the path is still returned.
    std::string fifo(const char* name) const {
        const auto to = path_ / name;
        EXPECT_EQ(::mkfifo(to.c_str(), 0600), 0);
        return to;
    }
    // Mode 0644 passes the owner and permission checks, so a text file can only fail at dlopen.
    std::string file(const char* name, std::string_view text) const {
        const auto to = path_ / name;
        std::ofstream(to) << text;
        std::filesystem::permissions(to, std::filesystem::perms(0644));
        return to;
    }

private:
    std::filesystem::path path_;
};

// Each case pairs a path with the expected error kind and the start of its message. Values are
// compared by prefix because a refusal message goes on with details beyond the shared opening.
TEST(NDpiLoad, ErrorsNameWhatFailed) {
    ScratchDir scratch;
    // Group write permission (0664) is enough for the loader to refuse the file before dlopen.
    const std::string group_writable = scratch.copy(QUILLVANE_NDPI_STAND_IN_FULL, "gw.so", std::filesystem::perms(0664));
    const std::string not_a_library = scratch.file("text.so", "not a library\n");
    struct Case {
        const char* name;
        std::string path;
        Kind kind;
        std::string value;  // a prefix for refusals
    } cases[] = {
        {"missing file", "/nonexistent/ndpi/libndpi.so", Kind::MissingLibrary, "/nonexistent/ndpi/libndpi.so"},
        {"not a library", not_a_library, Kind::DynamicLoadFailed, "dlopen failed"},
        {"writable by its group", group_writable, Kind::DynamicLoadFailed,
         "refused: the library must be a regular file owned by"},
        {"a required function missing", QUILLVANE_NDPI_STAND_IN_NO_PROTO_NAME, Kind::SymbolLookupFailed,
         "ndpi_get_proto_name (dlsym failed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // load_classifier covers the whole path (open, symbol lookup, start-up), so every failure
        // kind surfaces through one call.
        auto classifier = loader_of(c.path).load_classifier();
        ASSERT_FALSE(classifier.has_value());
        EXPECT_EQ(classifier.error().kind, c.kind);
        // The streamed value shows the full message when the prefix check fails.
        EXPECT_TRUE(classifier.error().value.starts_with(c.value)) << classifier.error().value;
    }
    // The refused file was never loaded; a library without a required function is closed.
    EXPECT_EQ(::dlopen(group_writable.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    // A fresh copy under its own name lets RTLD_NOLOAD show whether this particular file is still
    // mapped after its symbol lookup failed.
    const std::string lacking = scratch.copy(QUILLVANE_NDPI_STAND_IN_NO_PROTO_NAME, "lacking.so", std::filesystem::perms(0755));
    ASSERT_FALSE(loader_of(lacking).load_classifier().has_value());
    // RTLD_NOLOAD returns null only when the file is not loaded, so null shows the binding closed
    // its handle on the failed lookup.
    EXPECT_EQ(::dlopen(lacking.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    // A file of another owner is refused too.
    if (::geteuid() == 0) {
        // Here uid 4242 is required, which is not the owner of the built library, so the owner
        // check alone must refuse it.
        auto other = loader_of(QUILLVANE_NDPI_STAND_IN_FULL, 4242).load();
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error().kind, Kind::DynamicLoadFailed);
    }
}

TEST(NDpiLoad, FileThatIsNoRegularFileIsRefusedWithoutOpeningIt) {
    // Opening a pipe for reading waits for a writer, and opening a device may act on it: the
    // file is judged before anything of it is opened.
    ScratchDir scratch;
    const std::string pipe = scratch.fifo("pipe.so");
    // The load runs on its own thread so that a load blocked opening the pipe is caught by the
    // timeout instead of hanging the whole test run.
    auto loading = std::async(std::launch::async, [&pipe] { return loader_of(pipe).load(); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Release the waiting load before failing.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        ADD_FAILURE() << "loading a pipe waited for a writer";
        // Waiting here keeps the writer open until the blocked load has returned. The future's
        // destructor would wait too, but only after the descriptor was closed.
        loading.wait();
        if (writer >= 0) ::close(writer);
        return;
    }
    auto handle = loading.get();
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().kind, Kind::DynamicLoadFailed);
    // The refusal must come from judging the file type, not from a failed read.
    EXPECT_TRUE(handle.error().value.starts_with("refused: the library must be a regular file")) << handle.error().value;
}

// debug_form writes the kind name, then the value in double quotes. Quotes and backslashes are
// escaped, newline and tab become \n and \t, and other control bytes become \x with two hex
// digits: 0x1b becomes \x1b.
TEST(NDpiLoad, DebugFormQuotesTheValueWithEscapes) {
    EXPECT_EQ((ndpi::NDpiLoadError{Kind::SymbolLookupFailed, "ndpi_global_init (dlsym failed)"}.debug_form()),
              "SymbolLookupFailed(\"ndpi_global_init (dlsym failed)\")");
    EXPECT_EQ((ndpi::NDpiLoadError{Kind::MissingLibrary, "/a \"b\"\\c\nd\te\x1b"}.debug_form()),
              "MissingLibrary(\"/a \\\"b\\\"\\\\c\\nd\\te\\x1b\")");
}

// Each case fails one start-up step and checks that the calls logged are the steps up to the
// failure followed by the undoing of those already done, last made first undone:
// exit_detection_module before global_deinit.
TEST(NDpiLoad, FailedStartUpUndoesItsStepsInReverse) {
    StandInLibrary library(QUILLVANE_NDPI_STAND_IN_FULL);
    ASSERT_NE(library.control, nullptr);
    struct Case {
        const char* name;
        void (*set)(stand_in::Control&);
        std::string message;
        std::vector<std::string> calls;
    } cases[] = {
        {"no global context", [](stand_in::Control& c) { c.global_init_fails = true; },
         "ndpi_global_init returned null", {"ndpi_global_init"}},
        {"no detection module", [](stand_in::Control& c) { c.init_module_fails = true; },
         "ndpi_init_detection_module returned null",
         {"ndpi_global_init", "ndpi_init_detection_module", "ndpi_global_deinit"}},
        {"finalisation fails", [](stand_in::Control& c) { c.finalize_result = -1; },
         "ndpi_finalize_initialization returned -1",
         {"ndpi_global_init", "ndpi_init_detection_module", "ndpi_finalize_initialization",
          "ndpi_exit_detection_module", "ndpi_global_deinit"}},
        {"flow size zero", [](stand_in::Control& c) { c.flow_size = 0; }, "ndpi flow struct size was zero",
         {"ndpi_global_init", "ndpi_init_detection_module", "ndpi_finalize_initialization",
          "ndpi_exit_detection_module", "ndpi_global_deinit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *library.control = stand_in::Control{};
        // Applied after the reset, so each case carries only its own fault and a log that starts
        // empty.
        c.set(*library.control);
        auto classifier = loader_of(QUILLVANE_NDPI_STAND_IN_FULL).load_classifier();
        ASSERT_FALSE(classifier.has_value());
        // The message names the failing function, with the returned value for finalisation, or
        // states the zero flow size.
        EXPECT_EQ(classifier.error(), (ndpi::NDpiLoadError{Kind::InitializationFailed, c.message}));
        EXPECT_EQ(calls_of(*library.control), c.calls);
    }
}

// Flows share ownership of the module and library: the module must not be exited while any flow
// remains, even after its classifier is destroyed.
TEST(NDpiLoad, FlowsKeepTheLibraryUntilTheLastIsFreed) {
    StandInLibrary library(QUILLVANE_NDPI_STAND_IN_FULL);
    ASSERT_NE(library.control, nullptr);
    auto classifier = loader_of(QUILLVANE_NDPI_STAND_IN_FULL).load_classifier();
    ASSERT_TRUE(classifier.has_value()) << classifier.error().debug_form();
    // 96 is the flow size reported by the stand_in library's default control block.
    EXPECT_EQ(classifier->flow_struct_size(), 96u);
    auto first = classifier->new_packet_flow();
    auto second = classifier->new_packet_flow();
    ASSERT_TRUE(first && second);
    // After the move the optional still holds a moved-from flow. Resetting it must free nothing,
    // which flows_freed of 0 confirms.
    ndpi::NDpiPacketFlow moved = std::move(*first);  // a moved flow is freed once, by its new owner
    first.reset();
    EXPECT_EQ(library.control->flows_freed, 0u);

    { auto gone = std::move(classifier); }
    // The classifier is gone, its flows are not: the module lives on.
    EXPECT_EQ(calls_of(*library.control),
              (std::vector<std::string>{"ndpi_global_init", "ndpi_init_detection_module", "ndpi_finalize_initialization"}));
    // Freeing one of two flows keeps the module, since moved still holds a reference.
    second.reset();
    EXPECT_EQ(library.control->flows_freed, 1u);
    // Assigning an empty flow releases the last reference. That frees the flow, then exits the
    // module and deinitialises the global context, in that order.
    moved = ndpi::NDpiPacketFlow{};
    EXPECT_EQ(library.control->flows_freed, 2u);
    EXPECT_EQ(library.control->flows_allocated, 2u);
    EXPECT_EQ(calls_of(*library.control),
              (std::vector<std::string>{"ndpi_global_init", "ndpi_init_detection_module", "ndpi_finalize_initialization",
                                        "ndpi_exit_detection_module", "ndpi_global_deinit"}));
}

// This library exports only the required functions. Packet inspection is optional, so loading
// succeeds and classify_packet yields nullopt rather than an error.
TEST(NDpiLoad, RequiredFunctionsAloneLoadWithoutPacketInspection) {
    StandInLibrary library(QUILLVANE_NDPI_STAND_IN_REQUIRED_ONLY);
    ASSERT_NE(library.control, nullptr);
    auto classifier = loader_of(QUILLVANE_NDPI_STAND_IN_REQUIRED_ONLY).load_classifier();
    ASSERT_TRUE(classifier.has_value()) << classifier.error().debug_form();
    auto flow = classifier->new_packet_flow();
    ASSERT_TRUE(flow.has_value());
    // The bytes are arbitrary: there is no inspection function to receive them.
    const std::vector<std::uint8_t> packet(40, 0x45);
    EXPECT_EQ(classifier->classify_packet(*flow, packet, 1), std::nullopt);
    // Hostname classification starts with the hostname match when there is no subprotocol match.
    library.control->guess_id = 7;
    library.control->name(7, "HTTP");
    // With no subprotocol function, the guess after a hostname match is reported as partial DPI.
    EXPECT_EQ(classifier->classify_flow_from_hostname_candidates("192.0.2.10", 80, "www.example.com"),
              (NDpiClassificationResult{"HTTP", 7, ndpi::KIND_DPI_PARTIAL, std::nullopt}));
    EXPECT_EQ(calls_of(*library.control).back(), "ndpi_guess_host_protocol_id");
    // end()[-2] is the second-to-last logged call, the one just before the guess.
    EXPECT_EQ(calls_of(*library.control).end()[-2], "ndpi_match_hostname_protocol");
}

// The system library lacks ndpi_global_init, the symbol that marks the interface this binding
// expects. Owner 0 is required because system libraries belong to root.
TEST(NDpiLoad, DebianNdpiIsRefusedForItsOtherInterface) {
#ifndef QUILLVANE_SYSTEM_NDPI_LIBRARY
    GTEST_SKIP() << "Debian's libndpi 4.2 is not installed";
#else
    // The expected error names the first symbol looked up, so the refusal happens before any other
    // function is resolved.
    auto classifier = loader_of(QUILLVANE_SYSTEM_NDPI_LIBRARY, 0).load_classifier();
    ASSERT_FALSE(classifier.has_value());
    EXPECT_EQ(classifier.error(), (ndpi::NDpiLoadError{Kind::SymbolLookupFailed, "ndpi_global_init (dlsym failed)"}));
#endif
}

// ---- in process ----

stand_in::Control& fake_control() {
    // A function-local static gives the in-process functions, which are plain function pointers,
    // one block to reach through the StandIn template argument.
    static stand_in::Control control;
    return control;
}
using Fake = stand_in::StandIn<fake_control>;

class NDpiInProcess : public ::testing::Test {
protected:
    stand_in::Control& control = fake_control();
    std::optional<NDpiClassifier> classifier;

    // Each test starts from an empty control block with four registered names. The classifier is
    // then built over Fake::functions without any library being loaded.
    void SetUp() override {
        control = stand_in::Control{};
        control.name(91, "TLS");
        control.name(124, "YouTube");
        control.name(5, "DNS");
        control.name(7, "Apple_iCloud");
        start(Fake::functions());
    }
    void start(const ndpi::NDpiFunctions& functions) {
        // Resetting first destroys the previous classifier before a new one is made, so at most
        // one exists at a time.
        classifier.reset();
        auto made = NDpiClassifier::from_functions(functions);
        ASSERT_TRUE(made.has_value());
        classifier.emplace(std::move(*made));
    }
};

// protocol_name trims spaces and turns underscores into spaces. It replaces an invalid UTF-8 byte
// with U+FFFD (EF BF BD). Blank names, the unknown placeholders and unregistered ids such as 99
// give no name.
TEST_F(NDpiInProcess, ProtocolNames) {
    control.name(10, "  UNKNOWN ");
    control.name(11, "NDPI_Protocol_Unknown");
    control.name(12, " ");
    control.name(13, "Bad\xff_Name");
    EXPECT_EQ(classifier->protocol_name(7), "Apple iCloud");
    EXPECT_EQ(classifier->protocol_name(13), "Bad\xEF\xBF\xBD Name");
    for (std::uint16_t none : {10, 11, 12, 99}) EXPECT_EQ(classifier->protocol_name(none), std::nullopt) << none;
}

// The label comes from the flow's application protocol first, then the record's application
// protocol, then the master protocol. The kind is KIND_DPI for detection_state 2 or 3 and partial
// otherwise. A hint appears only on complete detection when the flow info normalises to a
// hostname.
TEST_F(NDpiInProcess, PacketInspection) {
    struct Case {
        const char* name;
        std::uint16_t master, app, flow_app;
        std::uint32_t state;
        const char* info;
        std::optional<NDpiClassificationResult> result;
    } cases[] = {
        {"nothing detected", 0, 0, 0, 0, nullptr, std::nullopt},
        {"the flow's application protocol first", 91, 5, 124, 2, nullptr,
         NDpiClassificationResult{"YouTube", 124, ndpi::KIND_DPI, std::nullopt}},
        {"then the record's application protocol", 91, 124, 0, 0, nullptr,
         NDpiClassificationResult{"YouTube", 124, ndpi::KIND_DPI_PARTIAL, std::nullopt}},
        {"then the master protocol", 91, 0, 0, 0, nullptr, NDpiClassificationResult{"TLS", 91, ndpi::KIND_DPI_PARTIAL, std::nullopt}},
        {"an unnamed protocol", 0, 99, 0, 2, nullptr, std::nullopt},
        {"complete detection brings the hint", 91, 124, 0, 3, " WWW.YouTube.COM. ",
         NDpiClassificationResult{"YouTube", 124, ndpi::KIND_DPI, "www.youtube.com"}},
        {"an address is no hint", 91, 124, 0, 2, "203.0.113.7",
         NDpiClassificationResult{"YouTube", 124, ndpi::KIND_DPI, std::nullopt}},
        {"no hint before detection is complete", 91, 124, 0, 1, "www.youtube.com",
         NDpiClassificationResult{"YouTube", 124, ndpi::KIND_DPI_PARTIAL, std::nullopt}},
    };
    const std::vector<std::uint8_t> packet(60, 0x45);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field the fake reads is reset per case, so no case inherits another's record or
        // hint.
        control.packet_record = {};
        control.packet_record.master_protocol = c.master;
        control.packet_record.app_protocol = c.app;
        control.packet_record.detection_state = c.state;
        control.flow_appprotocol = c.flow_app;
        control.flow_info = c.info;
        control.packets = 0;
        // Each case takes a fresh flow, so flow_was_zeroed refers to that flow's own allocation.
        auto flow = classifier->new_packet_flow();
        ASSERT_TRUE(flow.has_value());
        // The millisecond time is passed through unchanged, as the last_packet_time_ms check
        // confirms.
        EXPECT_EQ(classifier->classify_packet(*flow, packet, 1'700'000'000'123), c.result);
        EXPECT_TRUE(control.flow_was_zeroed);
        EXPECT_EQ(control.last_packet_length, 60u);
        EXPECT_EQ(control.last_packet_time_ms, 1'700'000'000'123u);
    }
    // Packets nDPI cannot take are not handed over.
    control.packets = 0;
    auto flow = classifier->new_packet_flow();
    // 65536 bytes cannot fit the 16-bit length parameter, and an empty span has nothing to
    // inspect. Neither reaches the library, so packets stays 0.
    EXPECT_EQ(classifier->classify_packet(*flow, std::vector<std::uint8_t>(65536, 0x45), 1), std::nullopt);
    EXPECT_EQ(classifier->classify_packet(*flow, {}, 1), std::nullopt);
    EXPECT_EQ(control.packets, 0u);
    (void)classifier->classify_packet(*flow, std::vector<std::uint8_t>(65535, 0x45), 1);
    EXPECT_EQ(control.packets, 1u);
    EXPECT_EQ(control.last_packet_length, 65535u);
}

// Lookups run in this order: subprotocol match on the hostname, then hostname match and guess,
// then the address-and-port table, then the address-only table. IPv6 remotes use the ptree6
// variants. A usable hostname makes the guess partial DPI; without one the guess is KIND_UNKNOWN.
TEST_F(NDpiInProcess, HostnameThenGuessThenAddressTables) {
    struct Case {
        const char* name;
        const char* remote;
        std::uint16_t port;
        std::optional<std::string_view> hostname;
        void (*set)(stand_in::Control&);
        std::optional<NDpiClassificationResult> result;
        std::vector<std::string> calls;
    } cases[] = {
        {"a subprotocol match ends it", "192.0.2.10", 443, "WWW.YouTube.COM.", [](stand_in::Control& c) { c.host_subprotocol_id = 124; },
         NDpiClassificationResult{"YouTube", 124, ndpi::KIND_DPI, std::nullopt}, {"ndpi_match_host_subprotocol"}},
        {"an unnamed subprotocol ends it without a result", "192.0.2.10", 443, "www.example.com",
         [](stand_in::Control& c) { c.host_subprotocol_id = 99; c.guess_id = 5; }, std::nullopt,
         {"ndpi_match_host_subprotocol"}},
        {"the guess after a hostname match is partial", "192.0.2.10", 443, "www.example.com",
         [](stand_in::Control& c) { c.guess_id = 5; }, NDpiClassificationResult{"DNS", 5, ndpi::KIND_DPI_PARTIAL, std::nullopt},
         {"ndpi_match_host_subprotocol", "ndpi_match_hostname_protocol", "ndpi_guess_host_protocol_id"}},
        {"without a usable hostname the guess is undetermined", "192.0.2.10", 443, "10.0.0.1",
         [](stand_in::Control& c) { c.guess_id = 5; }, NDpiClassificationResult{"DNS", 5, ndpi::KIND_UNKNOWN, std::nullopt},
         {"ndpi_guess_host_protocol_id"}},
        {"address and port", "192.0.2.10", 443, std::nullopt, [](stand_in::Control& c) { c.port_ptree_id = 91; },
         NDpiClassificationResult{"TLS", 91, ndpi::KIND_MATCH_BY_PORT, std::nullopt},
         {"ndpi_guess_host_protocol_id", "ndpi_network_port_ptree_match"}},
        {"address alone, port 0", "192.0.2.10", 0, std::nullopt, [](stand_in::Control& c) { c.ptree_id = 7; },
         NDpiClassificationResult{"Apple iCloud", 7, ndpi::KIND_MATCH_BY_IP, std::nullopt},
         {"ndpi_guess_host_protocol_id", "ndpi_network_port_ptree_match", "ndpi_network_ptree_match"}},
        {"IPv6 tables", "2001:db8::1", 443, std::nullopt, [](stand_in::Control& c) { c.ptree6_id = 7; },
         NDpiClassificationResult{"Apple iCloud", 7, ndpi::KIND_MATCH_BY_PORT, std::nullopt},
         {"ndpi_guess_host_protocol_id", "ndpi_network_port_ptree6_match", "ndpi_network_ptree6_match"}},
        {"not an address", "example.net", 443, std::nullopt, [](stand_in::Control&) {}, std::nullopt,
         {"ndpi_guess_host_protocol_id"}},
        {"no flow structure", "192.0.2.10", 443, "www.example.com", [](stand_in::Control& c) { c.flow_malloc_fails = true; },
         std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole block is copied so the registered names survive. Only the name array and its
        // count are restored into the cleared block.
        const auto names = control;  // keep the names, clear the rest
        control = stand_in::Control{};
        std::copy(std::begin(names.names), std::end(names.names), std::begin(control.names));
        control.name_count = names.name_count;
        c.set(control);
        // Each call builds its own flow, so results must not depend on earlier cases.
        EXPECT_EQ(classifier->classify_flow_from_hostname_candidates(c.remote, c.port, c.hostname), c.result);
        EXPECT_EQ(calls_of(control), c.calls);
        // Every flow allocated for a lookup is freed before returning, on the failure paths too.
        EXPECT_EQ(control.flows_freed, control.flows_allocated);
        // Zeroing is checked only where the case began with the subprotocol match on a hostname.
        if (control.call_count > 0 && c.hostname && calls_of(control).front() == "ndpi_match_host_subprotocol") {
            EXPECT_TRUE(control.flow_was_zeroed);
        }
    }
    // What the lookups are handed: the normalised name with a NUL after it, the address and
    // port in network order.
    control = stand_in::Control{};
    (void)classifier->classify_flow_from_hostname_candidates("192.0.2.10", 443, "WWW.YouTube.COM.");
    EXPECT_EQ(std::string(control.last_hostname), "www.youtube.com");
    EXPECT_EQ(control.last_hostname_length, 15u);
    // The address bytes arrive in dotted order, which is network order.
    EXPECT_EQ(std::vector<std::uint8_t>(control.last_address, control.last_address + 4),
              (std::vector<std::uint8_t>{192, 0, 2, 10}));
    // 443 is 0x01BB, so in network order its bytes are 0x01 then 0xBB.
    const auto* port = reinterpret_cast<const std::uint8_t*>(&control.last_port);
    EXPECT_EQ(port[0], 0x01);
    EXPECT_EQ(port[1], 0xBB);
}

// Normalising trims surrounding spaces and trailing dots and lowercases. It rejects IPv4 and IPv6
// addresses, inner spaces or tabs, DEL, all-dot input and the empty string.
TEST(NDpiNaming, HostnameHints) {
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"Example.COM..", "example.com"}, {" host.example ", "host.example"}, {"10.0.0.1", std::nullopt},
        {"::1", std::nullopt},           {"a b.example", std::nullopt},      {"...", std::nullopt},
        {"", std::nullopt},              {"a\x7f.example", std::nullopt},    {"a\tb", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quillvane_label::naming::normalize_hostname_signal(c.in), c.out) << c.in;
}

// ---- the adapter over Debian's nDPI ----

#ifdef QUILLVANE_NDPI_ADAPTER
TEST(NDpiAdapter, LabelsTrafficWithDebianNdpi) {
    auto classifier = loader_of(QUILLVANE_NDPI_ADAPTER).load_classifier();
    ASSERT_TRUE(classifier.has_value()) << classifier.error().debug_form();
    // A positive size shows the adapter forwarded the library's flow size instead of failing
    // start-up.
    EXPECT_GT(classifier->flow_struct_size(), 0u);

    const fb::V4 client{192, 0, 2, 2};
    const fb::V4 server{198, 51, 100, 10};
    // A DNS query is labelled by the name it asks for.
    auto dns = fb::ipv4(client, server, 17,
                        fb::udp(40000, 53, fb::dns_message(fb::dns_name("www.youtube.com"), {}, false)));
    auto flow = classifier->new_packet_flow();
    ASSERT_TRUE(flow.has_value());
    auto result = classifier->classify_packet(*flow, dns, 1'700'000'000'000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->label, "YouTube");
    EXPECT_EQ(result->confidence_kind, ndpi::KIND_DPI);

    // A TLS ClientHello by its server name.
    auto tls_flow = classifier->new_packet_flow();
    auto hello = fb::ipv4(client, server, 6, fb::tcp(50000, 443, fb::typical_client_hello("www.netflix.com")));
    result = classifier->classify_packet(*tls_flow, hello, 1'700'000'000'000);
    ASSERT_TRUE(result.has_value());
    // The label is spelled as the library's protocol table names it.
    EXPECT_EQ(result->label, "NetFlix");
    EXPECT_EQ(result->hostname_hint, "www.netflix.com");

    // Host names alone, and an address without a table entry.
    auto by_name = classifier->classify_flow_from_hostname_candidates("198.51.100.10", 443, "www.youtube.com");
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->label, "YouTube");
    // A documentation-range IPv6 address with no hostname matches no table and yields no result.
    EXPECT_EQ(classifier->classify_flow_from_hostname_candidates("2001:db8::1", 443, std::nullopt), std::nullopt);
}

// nDPI 4.2 keeps the packet it inspected last in its detection module. A hostname
// classification makes a fresh flow, which has seen no packet: nothing of another flow's
// packet, nor of the memory that held it, may reach its label.
const fb::V4 CLIENT{192, 0, 2, 2};
// An address in nDPI's Facebook list, and one in no list.
const fb::V4 LISTED{157, 240, 1, 35};
// NAMED is the remote used in the hostname lookups and is listed nowhere. UNKNOWN_NAME matches no
// hostname rule, so any label could only come from a leftover packet.
const fb::V4 UNLISTED{198, 51, 100, 10};
constexpr const char* NAMED = "198.51.100.50";
constexpr const char* UNKNOWN_NAME = "www.unlisted-name.example";

// Flag 0x02 is SYN, with an empty payload: a packet whose only content of note is its destination
// address.
fb::Bytes syn_to(const fb::V4& server) { return fb::ipv4(CLIENT, server, 6, fb::tcp(50000, 443, {}, 0x02)); }

// The opening check shows the listed address does resolve to Facebook 119 by IP. A later empty
// result therefore means the other flow's packet was not used, not that the list is missing.
TEST(NDpiAdapter, HostnameClassificationSeesNoPacketOfAnotherFlow) {
    auto classifier = loader_of(QUILLVANE_NDPI_ADAPTER).load_classifier();
    ASSERT_TRUE(classifier.has_value()) << classifier.error().debug_form();
    // The listed address is labelled when it is the one looked up.
    EXPECT_EQ(classifier->classify_flow_from_hostname_candidates("157.240.1.35", 0, std::nullopt),
              (NDpiClassificationResult{"Facebook", 119, ndpi::KIND_MATCH_BY_IP, std::nullopt}));

    struct Case {
        const char* name;
        fb::Bytes inspected;
        // What the inspected packet's memory holds afterwards.
        fb::Bytes then;
    } cases[] = {
        {"after a packet to a listed address", syn_to(LISTED), syn_to(LISTED)},
        {"after its memory was reused for such a packet", syn_to(UNLISTED), syn_to(LISTED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // buffer is the memory handed to inspection; overwriting it afterwards models that memory
        // being reused for another packet.
        fb::Bytes buffer = c.inspected;
        auto flow = classifier->new_packet_flow();
        ASSERT_TRUE(flow.has_value());
        (void)classifier->classify_packet(*flow, buffer, 1'700'000'000'000);
        ASSERT_EQ(c.then.size(), buffer.size());
        // The equal sizes asserted above keep this copy in bounds.
        std::copy(c.then.begin(), c.then.end(), buffer.begin());
        // Both lookups must be empty. The adapter clears the module's packet state after each
        // packet call, and qv42_guess_host returns 0 for a flow that has processed no packet.
        EXPECT_EQ(classifier->classify_flow_from_hostname_candidates(NAMED, 443, UNKNOWN_NAME), std::nullopt);
        EXPECT_EQ(classifier->classify_flow_from_hostname_candidates(NAMED, 443, std::nullopt), std::nullopt);
    }
}

// The packet's page is unmapped before the hostname lookup, so a read of the inspected packet
// through the module's state would fault.
TEST(NDpiAdapterDeathTest, HostnameClassificationAfterThePacketMemoryIsGoneDoesNotFault) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 2 if loading fails, 3 if mmap fails, 1 if a label was produced and 0 only on
    // an empty result. A fault ends the child by signal, which never matches exit code 0.
    EXPECT_EXIT(
        {
            auto classifier = loader_of(QUILLVANE_NDPI_ADAPTER).load_classifier();
            if (!classifier) std::_Exit(2);
            const fb::Bytes syn = syn_to(LISTED);
            const long page = ::sysconf(_SC_PAGESIZE);
            void* memory = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) std::_Exit(3);
            auto* bytes = static_cast<std::uint8_t*>(memory);
            std::copy(syn.begin(), syn.end(), bytes);
            auto flow = classifier->new_packet_flow();
            (void)classifier->classify_packet(*flow, std::span<const std::uint8_t>(bytes, syn.size()), 1'700'000'000'000);
            ::munmap(memory, page);
            const auto named = classifier->classify_flow_from_hostname_candidates(NAMED, 443, UNKNOWN_NAME);
            std::_Exit(named ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
