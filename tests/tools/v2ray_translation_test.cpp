/*
 * Checks both outcomes of the translation: a configuration that comes back with its names changed,
 * or a refusal text that says what stands in the way and where. Accepted input is compared field
 * by field or as a whole; refused input is matched against a fragment of the message, so the rest
 * of the wording may change freely.
 */
#include "tools/cores/v2ray_translation.h"

#include <gtest/gtest.h>

namespace pyxol::cores {
namespace {

using Json = nlohmann::ordered_json;

// One VLESS outbound tagged "proxy". A null `stream` leaves the "streamSettings" key out
// altogether, which is a different input from an empty object.
Json outboundWith(const Json& stream, const Json& settings = Json::object()) {
    Json outbound = {{"tag", "proxy"}, {"protocol", "vless"}, {"settings", settings}};
    if (!stream.is_null())
        outbound["streamSettings"] = stream;
    return Json{{"outbounds", Json::array({outbound})}};
}

TEST(V2rayTranslation, RenamesWhatV2rayNamesDifferentlyAndKeepsTheRest) {
    Json config = outboundWith(Json{{"network", "raw"},
                                    {"security", "tls"},
                                    {"rawSettings", {{"header", {{"type", "none"}}}}},
                                    {"tlsSettings", {{"serverName", "example.com"}}}});
    // An inbound with the other renamed transport shows that both lists are translated, not only
    // the outbounds.
    config["inbounds"] = Json::array(
        {{{"tag", "in"}, {"protocol", "socks"}, {"streamSettings", {{"network", "mkcp"}}}}});
    config["routing"] = {{"rules", Json::array()}};
    // Passed by copy, so `config` keeps its original content for the routing comparison below.
    const auto translated = translateForV2ray(config);
    ASSERT_EQ(translated.refusal, "");
    const Json& stream = translated.config["outbounds"][0]["streamSettings"];
    EXPECT_EQ(stream["network"], "tcp");
    EXPECT_FALSE(stream.contains("rawSettings"));
    EXPECT_EQ(stream["tcpSettings"]["header"]["type"], "none");
    EXPECT_EQ(stream["tlsSettings"]["serverName"], "example.com");
    EXPECT_EQ(translated.config["inbounds"][0]["streamSettings"]["network"], "kcp");
    EXPECT_EQ(translated.config["routing"], config["routing"]);

    // Shapes v2ray runs as they are come out unchanged.
    for (const Json& stream : {Json(), Json{{"network", "tcp"}}, Json{{"network", "ws"}},
                               Json{{"network", "h2"}, {"security", "tls"}}}) {
        // Whole documents are compared, so an added, dropped or altered key would fail too.
        const Json same = outboundWith(stream);
        EXPECT_EQ(translateForV2ray(same).config, same) << stream.dump();
    }
}

TEST(V2rayTranslation, RefusesWhatV2rayCannotRun) {
    struct Case {
        Json config;
        // A fragment the refusal must contain.
        const char* names;
    };
    const Json user = {{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"encryption", "none"}};
    Json vision = user;
    vision["flow"] = "xtls-rprx-vision";
    // The first case also pins the location by tag, while the hysteria outbound has no tag and
    // must be reported as "outbound 0". The "realitySettings" case sets no "security", and the
    // "both" case gives the two settings keys no content: the presence of the keys must be enough
    // to refuse.
    const Case cases[] = {
        {outboundWith({{"network", "xhttp"}}), "\"xhttp\" transport (outbound \"proxy\")"},
        {outboundWith({{"network", "grpc"}}), "\"grpc\" transport"},
        {outboundWith({{"network", "httpupgrade"}}), "\"httpupgrade\" transport"},
        {outboundWith({{"network", "tcp"}, {"security", "reality"}}), "\"reality\" security"},
        {outboundWith({{"network", "tcp"}, {"realitySettings", Json::object()}}), "REALITY"},
        {outboundWith(Json(), {{"vnext", {{{"users", {vision}}}}}}), "xtls-rprx-vision"},
        {Json{{"outbounds", {{{"protocol", "hysteria"}}}}}, "\"hysteria\" protocol (outbound 0)"},
        {Json{{"outbounds",
               {{{"protocol", "shadowsocks"},
                 {"settings", {{"servers", {{{"method", "2022-blake3-aes-128-gcm"}}}}}}}}}},
         "Shadowsocks 2022"},
        {outboundWith({{"network", "raw"}, {"rawSettings", {}}, {"tcpSettings", {}}}), "both"},
        {Json{{"outbounds", {{{"protocol", "http"}, {"streamSettings", {{"security", "tls"}}}}}}},
         "HTTPS proxy"},
        {Json::array(), "not a JSON object"},
    };
    for (const auto& c : cases) {
        const auto translated = translateForV2ray(c.config);
        // An accepted configuration fails here as well: its refusal is empty, so the fragment is
        // not found.
        EXPECT_NE(translated.refusal.find(c.names), std::string::npos)
            << c.config.dump() << " -> " << translated.refusal;
    }
    // A VLESS user without a flow, or with an empty one, is fine.
    Json plain = user;
    // Links and panels aside, an empty string must be treated like a missing flow, not like an
    // unknown one.
    plain["flow"] = "";
    EXPECT_EQ(translateForV2ray(outboundWith(Json(), {{"vnext", {{{"users", {plain}}}}}})).refusal,
              "");
}

}  // namespace
}  // namespace pyxol::cores
