#include "quillvane_platform_macos/code_signing.hpp"

#ifndef QUILLVANE_APP_IDENTIFIER
#define QUILLVANE_APP_IDENTIFIER "com.quillvane.app"
#endif
#ifndef QUILLVANE_TEAM_IDENTIFIER
#define QUILLVANE_TEAM_IDENTIFIER "QUILLVANE1"
#endif
#ifndef QUILLVANE_CODE_SIGNING_PUBLIC_KEY
#define QUILLVANE_CODE_SIGNING_PUBLIC_KEY ""
#endif

namespace quillvane_platform_macos::code_signing {

std::string_view configured_app_identifier() { return QUILLVANE_APP_IDENTIFIER; }
std::string_view configured_team_identifier() { return QUILLVANE_TEAM_IDENTIFIER; }
std::string_view configured_public_key_hex() { return QUILLVANE_CODE_SIGNING_PUBLIC_KEY; }

std::string requirement_text(std::string_view identifier, std::string_view team) {
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += "\" and certificate leaf[subject.OU] = \"";
    text += team;
    text += '"';
    return text;
}

quillvane_support::Result<Requirement> compile_requirement(std::string_view, std::string_view) {
    return quillvane_support::error("code requirement cannot be compiled");
}

quillvane_support::Result<void> check_code_validity(const peer_identity::PeerProcess&, const peer_identity::AuditToken&,
                                                    const Requirement&, const FileOpener&) {
    return quillvane_support::error("code signature not satisfied");
}

}  // namespace quillvane_platform_macos::code_signing
