/*
 * Turns one access event into a verdict and then a display line. access_verdict picks the mark,
 * the translated word and the colour tag. format_access_line calls it and builds the time and the
 * rest of the line, which ends with that mark and word.
 */
#include "access_line.hpp"

#include "i18n.hpp"

namespace velmora::app {

Verdict access_verdict(const access::AccessEvent& event) {
    static constexpr std::string_view cross = "\u2715";
    static constexpr std::string_view arrow = "\u2192";
    // A rejected event gets the cross whatever its outbound tag says, because this test comes
    // first.
    if (event.rejected) return {cross, i18n::tr("rejected"), "rejected"};
    if (event.outbound == "block") return {cross, i18n::tr("blocked"), "block"};
    if (event.outbound == "proxy") return {arrow, i18n::tr("via server"), "proxy"};
    if (event.outbound == "local") return {arrow, i18n::tr("DNS lookup"), "direct"};
    if (event.outbound == "direct") return {arrow, i18n::tr("direct"), "direct"};
    // Any other outbound tag is shown untranslated and coloured as direct.
    return {arrow, event.outbound, "direct"};
}

AccessLine format_access_line(const access::AccessEvent& event) {
    const Verdict verdict = access_verdict(event);
    AccessLine line{.time = event.time + "  ", .rest = {}, .tag = verdict.tag};
    if (event.network && !event.network->empty()) {
        line.rest = *event.network;
        // Short networks are padded to three characters, so "ip" becomes "ip " before the
        // separator; longer names are kept whole.
        if (line.rest.size() < 3) line.rest.append(3 - line.rest.size(), ' ');
        line.rest += ' ';
    }
    if (event.label) {
        line.rest += *event.label;
        line.rest += ' ';
    }
    line.rest += event.target;
    line.rest += "  ";
    line.rest += verdict.mark;
    line.rest += ' ';
    line.rest += verdict.word;
    return line;
}

}  // namespace velmora::app
