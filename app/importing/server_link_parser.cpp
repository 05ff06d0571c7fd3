/*
 * Turns proxy share links into JSON configuration documents with one outbound. A list is split
 * into lines by visitList, and parseOne hands each line to parseLink, which picks a parser by
 * scheme. The URI, vmess and Hysteria parsers also build stream settings, and applyFragment then
 * adds the name and description written after "#". A refusal is thrown from wherever it is found
 * and becomes a result code in parseOne, so that one bad line does not stop the rest of the list.
 * No state is kept between calls.
 */
#include "app/importing/server_link_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "app/base/json_guard.h"
#include "app/base/ordered_json.h"
#include "app/base/subscription_metadata.h"
#include "app/base/text_codec.h"

namespace pyxol {

namespace {

using Json = nlohmann::ordered_json;

// Internal signal of a refused link; caught in parseLine and never leaves this file.
struct LinkRefusal {
    // Not owned: refuse is given string literals, which outlive the throw, and parseOne copies the
    // text into its result.
    const char* code;
};

// Being noreturn, it lets callers dereference an optional straight after a failed check has been
// refused, with no else branch.
[[noreturn]] void refuse(const char* code) { throw LinkRefusal{code}; }

// A parse given up because its caller no longer wants it; never reported as a link's code.
struct LinkCancelled {};

// Values a vmess body may hold: its object and sixteen accepted keys, with room for exporters
// that write a value or two as a list.
constexpr std::int64_t kMaxVmessValues = 64;

// Bytes from 0x80 up are not counted as control characters, so UTF-8 text passes.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A percent-decoded host may carry a line break or a zero byte; no server is called that.
bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Changes ASCII letters only and ignores the locale, which leaves the bytes of a UTF-8 host name
// intact.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A share link split into its parts. Only the host is decoded here; the other parts stay as
// written so that each scheme can decode them by its own rules.
struct Uri {
    std::string scheme;  // lower case
    bool hasAuthority = false;
    // None when the link has no "@"; an empty string when nothing stands before it.
    std::optional<std::string> userInfo;
    std::string host;                 // percent-decoded, lower case, IPv6 without brackets
    std::optional<std::string> port;  // digits as written (may be empty)
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// "%" is accepted here because the check runs on the host as written, before its escapes are
// decoded.
bool isHostChar(unsigned char c) {
    if (c >= 0x80) return true;  // internationalised names are passed to the core as written
    if (std::isalnum(c)) return true;
    return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// Cuts the text from the outside in: scheme, fragment, query, then authority and path. For the
// rest "//id@Host:443?type=ws#A" the fragment is "A", the query "type=ws", the user info "id", the
// host "host" and the port "443". None means the text breaks the syntax; whether a host or port is
// required is left to the scheme parsers.
std::optional<Uri> parseUri(std::string_view text) {
    Uri uri;
    size_t i = 0;
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    while (i < text.size() && text[i] != ':') {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!(c < 0x80 && (std::isalnum(c) || c == '+' || c == '.' || c == '-'))) {
            return std::nullopt;
        }
        ++i;
    }
    if (i >= text.size()) return std::nullopt;
    uri.scheme = lower(text.substr(0, i));
    std::string_view rest = text.substr(i + 1);

    // The fragment goes first because it may hold a "?" of its own, as in
    // "Name?serverDescription=...", which must not be taken for the start of the query.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        uri.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        for (char c : query) {
            if (isControl(static_cast<unsigned char>(c))) return std::nullopt;
        }
        uri.query = std::string(query);
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        uri.hasAuthority = true;
        rest = rest.substr(2);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        uri.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
        // The last "@" separates the host, so one left unescaped in a password stays with the user
        // info: "p@ss@host:443" gives "p@ss" and "host:443".
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view info = authority.substr(0, at);
            for (char c : info) {
                const auto u = static_cast<unsigned char>(c);
                if (isControl(u) || u == ' ') return std::nullopt;
            }
            uri.userInfo = std::string(info);
            authority = authority.substr(at + 1);
        }
        std::string_view host;
        std::string_view afterHost;
        // An IPv6 address contains colons, so its end is found by the bracket and a port is looked
        // for only after it.
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            for (char c : host) {
                const auto u = static_cast<unsigned char>(c);
                if (!(std::isxdigit(u) || c == ':' || c == '.' || c == '%' || std::isalnum(u))) {
                    return std::nullopt;
                }
            }
            // Brackets are for IPv6 alone: a name such as "[host]" has no colon and is refused.
            if (host.find(':') == std::string_view::npos) return std::nullopt;
            afterHost = authority.substr(close + 1);
        } else {
            // The host ends at the first colon, so an IPv6 address without brackets leaves more
            // colons in the port text and fails the digit check below.
            const size_t colon = authority.find(':');
            host = authority.substr(0, colon);
            afterHost = colon == std::string_view::npos ? "" : authority.substr(colon);
            for (char c : host) {
                if (!isHostChar(static_cast<unsigned char>(c))) return std::nullopt;
            }
        }
        if (!afterHost.empty()) {
            if (afterHost[0] != ':') return std::nullopt;
            const std::string_view port = afterHost.substr(1);
            for (char c : port) {
                if (c < '0' || c > '9') return std::nullopt;
            }
            uri.port = std::string(port);
        }
        // Decoding comes after the character check, so an escape such as "%0A" can still put a
        // control character into the host. That is why the scheme parsers call hasControl on it.
        const auto decodedHost = percentDecode(host);
        if (!decodedHost) return std::nullopt;
        uri.host = lower(*decodedHost);
    } else {
        // Without "//" the host stays empty and everything left is the path. Callers tell this
        // case by hasAuthority or by the empty host.
        uri.path = std::string(rest);
    }
    for (char c : uri.path) {
        const auto u = static_cast<unsigned char>(c);
        if (isControl(u) || u == ' ') return std::nullopt;
    }
    return uri;
}

// The port as a number when one is written, else none; out-of-range values give 0.
std::optional<int> portNumber(const Uri& uri) {
    if (!uri.port || uri.port->empty()) return std::nullopt;
    const std::string& digits = *uri.port;
    // Leading zeros are skipped before counting digits: "00443" gives 443, and "000" gives 0. More
    // than five significant digits return 0 before std::stoi, which would throw on a number too
    // long for an int.
    const size_t firstSignificant = digits.find_first_not_of('0');
    if (firstSignificant == std::string::npos) return 0;
    if (digits.size() - firstSignificant > 5) return 0;
    const int value = std::stoi(digits.substr(firstSignificant));
    return value <= 65535 ? value : 0;
}

bool pathIsEmpty(const Uri& uri) { return uri.path.empty() || uri.path == "/"; }

// Query parameters in order, decoded by the form rules ("+" is a space). Empty segments
// ("a=1&&b=2") are skipped. A broken escape refuses the link.
std::vector<std::pair<std::string, std::string>> queryParameters(const Uri& uri) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!uri.query) return out;
    std::string_view query = *uri.query;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view segment = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (segment.empty()) continue;
        // A segment without "=" is a key with an empty value: "sni" reads the same as "sni=".
        const size_t eq = segment.find('=');
        const auto key = percentDecode(segment.substr(0, eq), true);
        const auto value = percentDecode(
            eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1), true);
        if (!key || !value) refuse("malformed_server_link");
        out.emplace_back(*key, *value);
    }
    return out;
}

// Sorts a copy of the names, so the parameters keep their order. Names are compared after
// decoding, and a parameter with an empty value counts too: "sni=&sni=a" is a duplicate.
bool hasDuplicates(const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::vector<std::string> names;
    names.reserve(parameters.size());
    for (const auto& p : parameters) names.push_back(p.first);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Parameters with a value. A parameter written with an empty value ("sni=&fp=") counts as not
// given: share-link exporters write every key whether it is used or not.
using ParameterMap = std::map<std::string, std::string>;

ParameterMap givenParameters(const std::vector<std::pair<std::string, std::string>>& parameters) {
    ParameterMap map;
    for (const auto& [key, value] : parameters) {
        // emplace keeps the first value of a repeated key, which is why the callers refuse
        // duplicates before they build the map.
        if (!value.empty()) map.emplace(key, value);
    }
    return map;
}

std::optional<std::string> given(const ParameterMap& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool anyGiven(const ParameterMap& map, std::initializer_list<const char*> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return map.count(k) > 0; });
}

// Builds the "streamSettings" object from parameters named as in URI links; parseVmess renames its
// own keys to these before calling. An unknown transport, security or header kind is refused, as
// are several parameters that do not fit the chosen ones, so that the link is not imported with a
// different meaning.
Json streamSettings(const ParameterMap& parameters, const char* defaultSecurity) {
    const std::string network = given(parameters, "type").value_or("raw");
    const std::string security = given(parameters, "security").value_or(defaultSecurity);
    static constexpr std::array<std::string_view, 6> networks = {"raw",  "tcp",         "ws",
                                                                 "grpc", "httpupgrade", "xhttp"};
    if (std::find(networks.begin(), networks.end(), network) == networks.end()) {
        refuse("unsupported_link_transport_use_full_json");
    }
    if (security != "none" && security != "tls" && security != "reality") {
        refuse("unsupported_link_security");
    }
    if (const auto header = given(parameters, "headerType"); header && *header != "none") {
        refuse("unsupported_link_header");
    }

    Json result = Json::object();
    result["network"] = network;
    result["security"] = security;
    const auto sni = given(parameters, "sni");
    const auto fp = given(parameters, "fp");
    if (security == "tls") {
        Json tls = Json::object();
        if (sni) tls["serverName"] = *sni;
        if (fp) tls["fingerprint"] = *fp;
        if (const auto alpn = given(parameters, "alpn")) {
            Json list = Json::array();
            std::string_view rest = *alpn;
            // Splits at commas, trims the items and drops blank ones: "h2, http/1.1," gives "h2"
            // and "http/1.1". The loop ends after the item that has no comma behind it.
            while (true) {
                const size_t comma = rest.find(',');
                const std::string_view item = trimAscii(rest.substr(0, comma));
                if (!item.empty()) list.push_back(std::string(item));
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
            tls["alpn"] = std::move(list);
        }
        result["tlsSettings"] = std::move(tls);
    } else if (security == "reality") {
        const auto pbk = given(parameters, "pbk");
        // Both values are required here, whereas plain TLS may go without a server name. The check
        // also covers the two dereferences below.
        if (!pbk || !sni) refuse("missing_reality_parameters");
        Json reality = Json::object();
        reality["serverName"] = *sni;
        reality["publicKey"] = *pbk;
        reality["fingerprint"] = fp.value_or("chrome");
        reality["shortId"] = given(parameters, "sid").value_or("");
        if (const auto spx = given(parameters, "spx")) reality["spiderX"] = *spx;
        result["realitySettings"] = std::move(reality);
    }
    // This test comes before the REALITY one, so "pbk" with security "none" gets the general code,
    // while "pbk" with "tls" passes here and is refused by the next test.
    if (security == "none" && anyGiven(parameters, {"sni", "fp", "alpn", "pbk", "sid", "spx"})) {
        refuse("security_parameter_without_security");
    }
    if (security != "reality" && anyGiven(parameters, {"pbk", "sid", "spx"})) {
        refuse("reality_parameter_without_reality");
    }

    const auto path = given(parameters, "path");
    const auto host = given(parameters, "host");
    const auto mode = given(parameters, "mode");
    if (network == "ws") {
        Json ws = Json::object();
        ws["path"] = path.value_or("/");
        // The host is written as a "Host" header for WebSocket, but as a plain "host" field for
        // the two transports below.
        if (host) ws["headers"] = Json{{"Host", *host}};
        result["wsSettings"] = std::move(ws);
    } else if (network == "httpupgrade") {
        Json upgrade = Json::object();
        upgrade["path"] = path.value_or("/");
        if (host) upgrade["host"] = *host;
        result["httpupgradeSettings"] = std::move(upgrade);
    } else if (network == "xhttp") {
        Json xhttp = Json::object();
        xhttp["path"] = path.value_or("/");
        if (host) xhttp["host"] = *host;
        if (mode) xhttp["mode"] = *mode;
        result["xhttpSettings"] = std::move(xhttp);
    } else if (network == "grpc") {
        // gRPC has a service name in place of a path. A vmess link that writes it as "path" has it
        // renamed by parseVmess before this point.
        if (path || host || mode) refuse("unsupported_grpc_parameter");
        result["grpcSettings"] = Json{{"serviceName", given(parameters, "serviceName").value_or("")}};
    } else if (path || host || mode || anyGiven(parameters, {"serviceName"})) {
        refuse("unused_transport_parameter");  // raw or tcp
    }
    // Catches a service name given with ws, httpupgrade or xhttp; raw and tcp were refused in the
    // branch above.
    if (network != "grpc" && anyGiven(parameters, {"serviceName"})) {
        refuse("unused_transport_parameter");
    }
    return result;
}

// Wraps one outbound in the document shape that the scheme parsers return. Without `stream` the
// "streamSettings" key is left out altogether, as for Shadowsocks.
Json proxyDocument(const char* protocol, Json settings, std::optional<Json> stream) {
    Json outbound = Json::object();
    outbound["tag"] = "proxy";
    outbound["protocol"] = protocol;
    outbound["settings"] = std::move(settings);
    if (stream) outbound["streamSettings"] = std::move(*stream);
    Json document = Json::object();
    document["outbounds"] = Json::array({std::move(outbound)});
    return document;
}

// 8-4-4-4-12 hexadecimal digits.
bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dash positions follow from the group lengths: 8, then 8 + 1 + 4 = 13, then 18 and
        // 23, and the last 12 digits bring the total to 36.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Handles vless, trojan, socks, http and https, which share one address and query syntax and
// differ in their credentials. The address, duplicates and parameter names are checked first, so
// the scheme branches can use host and port directly.
Json parseUriLink(const Uri& uri) {
    const auto port = portNumber(uri);
    // The port has no default here: a missing or empty port is refused, and so is 0, which
    // portNumber also returns for a number out of range. A path other than "/" is refused as well.
    if (uri.host.empty() || hasControl(uri.host) || !port || *port < 1 || !pathIsEmpty(uri)) {
        refuse("invalid_server_address");
    }
    const auto parameters = queryParameters(uri);
    if (hasDuplicates(parameters)) refuse("duplicate_link_parameter");
    static constexpr std::array<std::string_view, 15> accepted = {
        "type", "security",   "sni",  "fp",   "alpn",        "pbk",  "sid",       "spx",
        "flow", "encryption", "host", "path", "serviceName", "mode", "headerType"};
    // Looks at the parameters as written, not at the filtered map, so an unknown name is refused
    // even when its value is empty.
    for (const auto& p : parameters) {
        if (std::find(accepted.begin(), accepted.end(), p.first) == accepted.end()) {
            refuse("unsupported_link_parameter");
        }
    }
    const ParameterMap map = givenParameters(parameters);
    const std::string& scheme = uri.scheme;

    Json settings = Json::object();
    if (scheme == "vless") {
        // Missing user info is read as an empty string, which then fails the UUID check and gives
        // "invalid_vless_id".
        const auto user = percentDecode(uri.userInfo.value_or(""));
        if (!user) refuse("malformed_server_link");
        if (!isUuid(*user)) refuse("invalid_vless_id");
        if (const auto encryption = given(map, "encryption"); encryption && *encryption != "none") {
            refuse("unsupported_vless_encryption");
        }
        Json account = Json::object();
        account["id"] = *user;
        account["encryption"] = "none";
        if (const auto flow = given(map, "flow")) account["flow"] = *flow;
        Json server = Json::object();
        server["address"] = uri.host;
        server["port"] = *port;
        server["users"] = Json::array({std::move(account)});
        settings["vnext"] = Json::array({std::move(server)});
    } else if (scheme == "trojan") {
        // The whole user info is the password, so a colon in it has no special meaning.
        const auto password = percentDecode(uri.userInfo.value_or(""));
        if (!password) refuse("malformed_server_link");
        if (password->empty()) refuse("missing_credentials");
        Json server = Json::object();
        server["address"] = uri.host;
        server["port"] = *port;
        server["password"] = *password;
        settings["servers"] = Json::array({std::move(server)});
    } else {  // socks, http, https
        Json server = Json::object();
        server["address"] = uri.host;
        server["port"] = *port;
        if (uri.userInfo && !uri.userInfo->empty()) {
            // Split before decoding so that an escaped colon stays part of the user name.
            const std::string& info = *uri.userInfo;
            const size_t colon = info.find(':');
            // A user name without a colon is refused, while "user:" is accepted with an empty
            // password. For "a%3Ab:c" the first written colon is the one before "c", which gives
            // user "a:b" and password "c".
            if (colon == std::string::npos || colon == 0) refuse("invalid_proxy_credentials");
            const auto user = percentDecode(std::string_view(info).substr(0, colon));
            const auto pass = percentDecode(std::string_view(info).substr(colon + 1));
            if (!user || !pass) refuse("malformed_server_link");
            if (user->empty()) refuse("invalid_proxy_credentials");
            Json account = Json::object();
            account["user"] = *user;
            account["pass"] = *pass;
            server["users"] = Json::array({std::move(account)});
        }
        settings["servers"] = Json::array({std::move(server)});
    }
    // This is just the default: a "security" parameter in the link takes its place.
    const bool tlsByDefault = scheme == "trojan" || scheme == "https";
    Json stream = streamSettings(map, tlsByDefault ? "tls" : "none");
    // https becomes the "http" protocol; its TLS part is carried by the stream settings.
    const char* protocol = scheme == "vless"    ? "vless"
                           : scheme == "trojan" ? "trojan"
                           : scheme == "socks"  ? "socks"
                                                : "http";
    return proxyDocument(protocol, std::move(settings), std::move(stream));
}

// Values of the vmess body are compared by their text form, so 2 and "2" read the same.
std::string textForm(const Json& value) {
    // dump() would keep the quotes around a string, and then "2" and 2 would not compare equal.
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// Decodes the base64 body, limits and parses its JSON, checks the keys and values, then maps them
// to the parameter names that streamSettings reads. `cancelled` is asked between the costly steps
// and may be empty, which means that the parse cannot be cancelled.
Json parseVmess(std::string_view line, const std::function<bool()>& cancelled) {
    std::string_view body = line.substr(std::string_view("vmess://").size());
    // The body is plain base64; a name some exporters append as a fragment is read separately.
    if (const size_t hash = body.find('#'); hash != std::string_view::npos) {
        body = body.substr(0, hash);
    }
    static constexpr std::array<std::string_view, 16> accepted = {
        "v",   "ps",   "serverDescription", "add",  "port", "id",  "aid",  "scy",
        "net", "type", "host",              "path", "tls",  "sni", "alpn", "fp"};
    auto stopIfCancelled = [&] {
        if (cancelled && cancelled())
            throw LinkCancelled{};
    };
    const auto decoded = decodeBase64IgnoringWhitespace(body);
    stopIfCancelled();
    if (!decoded || !isValidUtf8(*decoded))
        refuse("malformed_server_link");
    // A vmess body is sixteen keys with plain values. One far wider (a quarter of a million
    // keys once took minutes to decode) is refused in the scan, before any decoder sees it.
    JsonGuardLimits limits;
    limits.maxValues = kMaxVmessValues;
    if (const auto code = guardJson(*decoded, limits)) {
        refuse(*code == "implementation_node_limit" ? "unsupported_vmess_parameter"
                                                    : "malformed_server_link");
    }
    stopIfCancelled();
    const auto parsed = decodeOrderedJson(*decoded, cancelled);
    // Asked before the result is judged, so that a parse that ended because of the cancel is not
    // reported as a malformed link.
    stopIfCancelled();
    if (!parsed || !parsed->is_object())
        refuse("malformed_server_link");
    const Json& object = *parsed;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(accepted.begin(), accepted.end(), it.key()) == accepted.end()) {
            refuse("unsupported_vmess_parameter");
        }
    }
    // Gives none for an absent key and the text form otherwise, so the checks below treat the
    // number 443 and the string "443" alike.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end()) return std::nullopt;
        return textForm(*it);
    };
    if (const auto v = text("v"); v && *v != "2") refuse("unsupported_vmess_parameter");
    const auto tls = text("tls");
    // An absent, empty or "tls" value is accepted; other text, "none" included, refuses the link.
    if (tls && !tls->empty() && *tls != "tls") refuse("unsupported_vmess_parameter");
    if (const auto type = text("type"); type && !type->empty() && *type != "none") {
        refuse("unsupported_vmess_parameter");
    }
    if (text("aid").value_or("0") != "0") refuse("unsupported_vmess_parameter");

    const auto portText = text("port");
    // 0 stands for a missing or unreadable port and is refused below. Five digits at most keep
    // std::stoi in range: "99999" is converted here and then fails the 65535 limit.
    int port = 0;
    if (portText && !portText->empty() && portText->size() <= 5 &&
        std::all_of(portText->begin(), portText->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        port = std::stoi(*portText);
    }
    const auto add = object.find("add");
    const auto id = object.find("id");
    // The order matters: each iterator is compared with end() before its value is read, and the
    // type is checked before the string is taken by reference.
    if (port < 1 || port > 65535 || add == object.end() || !add->is_string() ||
        add->get_ref<const std::string&>().empty() ||
        hasControl(add->get_ref<const std::string&>()) || id == object.end() || !id->is_string()) {
        refuse("invalid_vmess_address");
    }

    ParameterMap parameters;
    // The transport key "net" is called "type" in URI links. The body's own "type" is the header
    // kind, which was limited to empty or "none" above and is not passed on.
    if (const auto net = text("net")) parameters["type"] = *net;
    // An empty value must be removed here, because this map does not go through givenParameters.
    // Left in, it would be refused as an unknown transport instead of falling back to "raw".
    if (parameters.count("type") && parameters["type"].empty()) parameters.erase("type");
    parameters["security"] = tls && *tls == "tls" ? "tls" : "none";
    // Empty values are left out, as for URI links. An "sni", "fp" or "alpn" that has a value while
    // "tls" is off makes streamSettings refuse the link.
    for (const char* key : {"host", "path", "sni", "fp", "alpn"}) {
        if (const auto value = text(key); value && !value->empty()) parameters[key] = *value;
    }
    // The body writes the gRPC service name under "path". It is moved because streamSettings
    // refuses a path together with grpc.
    if (given(parameters, "type") == std::optional<std::string>("grpc") &&
        parameters.count("path")) {
        parameters["serviceName"] = parameters["path"];
        parameters.erase("path");
    }
    Json stream = streamSettings(parameters, "none");

    Json document = Json::object();
    // Ordered JSON keeps the order of insertion, so the name and description are written ahead of
    // the outbounds. A name in the link's fragment later replaces this one in applyFragment.
    if (const auto ps = object.find("ps"); ps != object.end() && ps->is_string()) {
        document["remarks"] = *ps;
    }
    if (const auto description = object.find("serverDescription");
        description != object.end() && description->is_string()) {
        if (auto decodedText =
                decodeText(description->get_ref<const std::string&>(), true)) {
            document["meta"] = Json{{"serverDescription", *decodedText}};
        }
    }
    Json account = Json::object();
    account["id"] = id->get<std::string>();
    account["alterId"] = 0;
    // A cipher that is missing, empty or not a string becomes "auto".
    const auto scy = object.find("scy");
    account["security"] = scy != object.end() && scy->is_string() &&
                                  !scy->get_ref<const std::string&>().empty()
                              ? scy->get<std::string>()
                              : std::string("auto");
    Json server = Json::object();
    server["address"] = add->get<std::string>();
    server["port"] = port;
    server["users"] = Json::array({std::move(account)});
    Json settings = Json::object();
    settings["vnext"] = Json::array({std::move(server)});
    Json proxy = proxyDocument("vmess", std::move(settings), std::move(stream));
    // Moves the finished array out of the helper's document, since this one may already hold
    // "remarks" and "meta".
    document["outbounds"] = std::move(proxy["outbounds"]);
    return document;
}

// Reads three forms: the whole address in base64, just the "method:password" pair in base64, and
// the pair as percent-encoded text. The first two set `wasBase64`, which keeps their text from
// being percent-decoded afterwards.
Json parseShadowsocks(std::string_view line) {
    std::string_view rest = line.substr(std::string_view("ss://").size());
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    std::string link;
    bool wasBase64 = false;
    if (rest.find('@') == std::string_view::npos) {
        // Legacy form: the whole "method:password@host:port" is base64.
        const auto decoded = decodeBase64Lenient(rest);
        if (!decoded || !isValidUtf8(*decoded)) refuse("malformed_server_link");
        // The decoded text goes through parseUri like the other forms, so host and port follow the
        // same rules.
        link = "ss://" + *decoded;
        wasBase64 = true;
    } else {
        link = "ss://" + std::string(rest);
    }
    const auto uri = parseUri(link);
    if (!uri || !uri->hasAuthority) refuse("malformed_server_link");
    // Any named parameter is refused, a plugin being the usual one; a bare "?" with nothing behind
    // it is accepted.
    if (uri->query && !queryParameters(*uri).empty()) refuse("unsupported_shadowsocks_plugin");

    std::string info = uri->userInfo.value_or("");
    // A colon is not part of the base64 alphabet, so user info that contains one is already a
    // written pair.
    if (!wasBase64 && info.find(':') == std::string::npos) {
        // SIP002: base64 of "method:password". Shadowsocks-2022 links percent-encode the pair
        // instead, so text that is not base64 is read as percent-encoded.
        if (const auto decoded = decodeBase64Lenient(info); decoded && isValidUtf8(*decoded)) {
            info = *decoded;
            wasBase64 = true;
        }
    }
    if (!wasBase64) {
        // Text that came out of base64 was never percent-encoded: decoding it again would
        // corrupt a password holding "%".
        const auto decoded = percentDecode(info);
        if (!decoded) refuse("malformed_server_link");
        info = *decoded;
    }
    const size_t colon = info.find(':');
    const auto port = portNumber(*uri);
    // The first colon ends the method, so the password may hold more of them: "m:a:b" gives method
    // "m" and password "a:b". A colon at the start means that the method is missing.
    if (colon == std::string::npos || colon == 0 || uri->host.empty() || !port || *port < 1 ||
        !pathIsEmpty(*uri)) {
        refuse("invalid_shadowsocks_link");
    }
    if (hasControl(uri->host))
        refuse("invalid_server_address");
    Json server = Json::object();
    server["address"] = uri->host;
    server["port"] = *port;
    server["method"] = info.substr(0, colon);
    server["password"] = info.substr(colon + 1);
    Json settings = Json::object();
    settings["servers"] = Json::array({std::move(server)});
    return proxyDocument("shadowsocks", std::move(settings), std::nullopt);
}

// Unlike the other URI schemes this one has a default port, accepts just two parameters and builds
// its stream settings itself, because its transport is not one that streamSettings knows.
Json parseHysteria(const Uri& uri) {
    const auto parameters = queryParameters(uri);
    if (uri.host.empty() || !pathIsEmpty(uri) || hasDuplicates(parameters)) {
        refuse("invalid_hysteria_link");
    }
    for (const auto& p : parameters) {
        if (p.first != "sni" && p.first != "insecure") {
            refuse("unsupported_hysteria_parameter_use_full_json");
        }
    }
    const auto written = portNumber(uri);
    // 443 is used when the port is missing or empty. A written 0 or a number above 65535 comes
    // back as 0, is not replaced, and is refused below.
    const int port = written.value_or(443);
    if (port < 1 || hasControl(uri.host))
        refuse("invalid_server_address");
    const auto auth = percentDecode(uri.userInfo.value_or(""));
    if (!auth) refuse("malformed_server_link");
    const ParameterMap map = givenParameters(parameters);

    Json settings = Json::object();
    settings["version"] = 2;
    settings["address"] = uri.host;
    settings["port"] = port;
    Json tls = Json::object();
    // Without "sni" the host from the link serves as the TLS server name.
    tls["serverName"] = given(map, "sni").value_or(uri.host);
    if (const auto insecure = given(map, "insecure")) {
        // "0" and "false" turn the option off and other text, such as "1", turns it on. If the
        // parameter is missing or empty, the key is not written.
        tls["allowInsecure"] = !(*insecure == "0" || *insecure == "false");
    }
    tls["alpn"] = Json::array({"h3"});
    Json stream = Json::object();
    stream["network"] = "hysteria";
    stream["security"] = "tls";
    stream["hysteriaSettings"] = Json{{"version", 2}, {"auth", *auth}};
    stream["tlsSettings"] = std::move(tls);
    return proxyDocument("hysteria", std::move(settings), std::move(stream));
}

// vmess and ss are matched on the raw text before parseUri, because their body may be base64,
// which does not follow the URI rules. The remaining schemes are parsed once and chosen by the
// lower-case name.
Json parseLink(std::string_view line, const std::function<bool()>& cancelled) {
    if (startsWithNoCase(line, "vmess://"))
        return parseVmess(line, cancelled);
    if (startsWithNoCase(line, "ss://")) return parseShadowsocks(line);
    const auto uri = parseUri(line);
    if (!uri) refuse("malformed_server_link");
    const std::string& scheme = uri->scheme;
    if (scheme == "hysteria2" || scheme == "hy2") {
        if (!uri->hasAuthority) refuse("malformed_server_link");
        return parseHysteria(*uri);
    }
    if (scheme == "vless" || scheme == "trojan" || scheme == "socks" || scheme == "http" ||
        scheme == "https") {
        return parseUriLink(*uri);
    }
    // Reached when the "//" is missing, as in "ss:abc": the scheme is known, so the link is called
    // malformed rather than unsupported.
    if (scheme == "vmess" || scheme == "ss") refuse("malformed_server_link");
    refuse("unsupported_link_scheme_use_full_json");
}

// The fragment names the server: "Name?serverDescription=<base64 or text>".
void applyFragment(std::string_view line, Json& document) {
    const size_t hash = line.find('#');
    // Without a fragment, or with an empty one, the document keeps the name that its parser may
    // have set.
    if (hash == std::string_view::npos || hash + 1 >= line.size()) return;
    const std::string fragment = percentDecodeLenient(line.substr(hash + 1));
    if (!isValidUtf8(fragment)) return;
    // The split is made after decoding, so a "?" written as "%3F" also ends the name. A fragment
    // that starts with "?" leaves the existing name alone and can still give a description.
    const size_t question = fragment.find('?');
    const std::string remarks = fragment.substr(0, question);
    if (!remarks.empty()) document["remarks"] = remarks;
    if (question == std::string::npos) return;
    std::string_view query = std::string_view(fragment).substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view segment = query.substr(0, amp);
        // The rest is advanced before the segment is examined, so the `continue` below cannot loop
        // on the same segment.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = segment.find('=');
        if (segment.substr(0, eq) != "serverDescription") continue;
        std::string value = percentDecodeLenient(
            eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1));
        // Base64 uses "+", which a query string would have read as a space.
        std::replace(value.begin(), value.end(), ' ', '+');
        if (const auto decoded = decodeBase64Lenient(value); decoded && isValidUtf8(*decoded)) {
            value = *decoded;
        }
        if (!isValidUtf8(value)) return;
        if (auto text = decodeText(value, true)) {
            document["meta"] = Json{{"serverDescription", *text}};
        }
        // Just the first serverDescription counts; later ones are not read.
        return;
    }
}

// Parses one trimmed line; on success `encoded` (when given) receives the compact JSON. A line
// given up for `cancelled` comes back with the code "cancelled".
LinkParseResult parseOne(std::string_view line, std::string* encoded,
                         const std::function<bool()>& cancelled = nullptr) {
    try {
        Json document = parseLink(line, cancelled);
        applyFragment(line, document);
        // Everything in the document must encode; a value that cannot is a broken link.
        std::string text = document.dump();
        if (encoded) *encoded = std::move(text);
        return {std::move(document), {}};
    } catch (const LinkRefusal& refusal) {
        // LinkRefusal and LinkCancelled do not derive from std::exception, so each needs its own
        // handler; without it they would escape to the caller.
        return {std::nullopt, refusal.code};
    } catch (const LinkCancelled&) {
        return {std::nullopt, "cancelled"};
    } catch (const std::exception&) {
        // Covers errors thrown by the JSON library, such as dump() meeting text that is not valid
        // UTF-8.
        return {std::nullopt, "malformed_server_link"};
    }
}

}  // namespace

LinkParseResult ServerLinkParser::parseLine(std::string_view line) {
    return parseOne(trimAscii(line), nullptr);
}

// Collects the visitor's results into two lists, with documents stored as compact JSON. The index
// ties an entry to its place in the input, because successes and failures are kept apart.
LinkListResult ServerLinkParser::parseList(std::string_view text, bool strict) {
    LinkListResult result;
    Visitor visitor;
    visitor.success = [&](int index, Json&& document) {
        result.successes.push_back({index, document.dump()});
    };
    visitor.failure = [&](int index, std::string&& code) {
        result.failures.push_back({index, std::move(code)});
    };
    if (auto code = visitList(text, strict, visitor)) {
        // A refusal of the whole list leaves one failure at index 0 and no successes.
        result = {};
        result.failures.push_back({0, std::move(*code)});
    }
    return result;
}

// Returns a code when the list as a whole is refused and none otherwise. Links that fail on their
// own go to visitor.failure and do not affect the return value, and a cancelled run also returns
// none.
std::optional<std::string> ServerLinkParser::visitList(std::string_view text, bool strict,
                                                       const Visitor& visitor) {
    // The limit is checked on the text as given too, so that nothing is decoded for a payload
    // that is already too large.
    if (text.size() > maxListBytes) return "payload_limit";
    text = trimAscii(text);
    // Declared outside the block because `text` becomes a view into it and is read until the end
    // of the function.
    std::string decoded;
    // In strict mode a text without "://" has to be a base64 list. Otherwise the text is split as
    // it stands, and a line that is no link fails by itself.
    if (strict && text.find("://") == std::string_view::npos) {
        auto bytes = decodeBase64IgnoringWhitespace(text);
        if (!bytes || !isValidUtf8(*bytes)) return "invalid_base64_list";
        decoded = std::move(*bytes);
        text = trimAscii(decoded);
    }
    if (text.size() > maxListBytes) return "payload_limit";

    // Passes the lines that are not blank to `visit`, which returns false to stop early. For "a",
    // an empty line and "b" it is called twice. The last line needs no line break after it.
    auto forEachLine = [&](auto&& visit) {
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = text.find('\n', start);
            std::string_view line = text.substr(start, end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : end - start);
            if (!isBlankAscii(line)) {
                if (!visit(line)) return;
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    };
    size_t count = 0;
    // A first pass that just counts, so that a list over the limit is refused before a link is
    // parsed or reported. It stops at the first line past the limit.
    forEachLine([&](std::string_view) { return ++count <= maxListLines; });
    if (count > maxListLines) return "configuration_limit";

    // Counts the lines that are not blank from 0, failed links included: a good link, a blank
    // line, a bad link and a good one get 0, 1 and 2, with the blank line skipped.
    int index = 0;
    forEachLine([&](std::string_view line) {
        // Asked before a line is parsed, so results already handed to the visitor stay valid and
        // the remaining lines are left untouched.
        if (visitor.cancelled && visitor.cancelled()) return false;
        LinkParseResult parsed = parseOne(trimAscii(line), nullptr, visitor.cancelled);
        // A line cut short by the cancel is not the link's fault: nothing is reported for it.
        if (!parsed.ok() && visitor.cancelled && visitor.cancelled())
            return false;
        if (parsed.ok()) {
            // Both callbacks are optional. The document is moved out, so the visitor receives it
            // without a copy.
            if (visitor.success) visitor.success(index, std::move(*parsed.document));
        } else if (visitor.failure) {
            visitor.failure(index, std::move(parsed.code));
        }
        ++index;
        return true;
    });
    return std::nullopt;
}

}  // namespace pyxol
