/*
 * Decides which received file names are acceptable and turns them into paths below a destination
 * folder, and supplies the path, pattern and folder-walk helpers around that. Resolve runs
 * ValidFileName on the text, bars certain elements, joins the name to the destination through
 * entryBelow and then looks on disk for links that lead out. CleanPath is the common base of the
 * path work and is purely textual. MatchName and Glob run validPattern before any matching, since
 * the matchers index the pattern without checking for malformed input. Walk takes the state of the
 * root and passes it to walkFrom, which recurses.
 */
#include "utils/filenames.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace zorv::utils {
namespace {

// Code point ranges of the Unicode general categories L, M, N, P, S and Zs (Unicode 14), the
// characters a name may hold. Generated from the Unicode character database.
struct Range {
  // Both bounds are inclusive; a lone character has lo equal to hi.
  char32_t lo, hi;
};
// Must stay sorted and free of overlaps, because isGraphic searches it by halves. Gaps are the
// refused characters: U+00AD lies between 0xAC and 0xAE and is therefore not graphic.
constexpr Range kGraphic[] = {
    {0x20,0x7E}, {0xA0,0xAC}, {0xAE,0x377}, {0x37A,0x37F}, {0x384,0x38A}, {0x38C,0x38C},
    {0x38E,0x3A1}, {0x3A3,0x52F}, {0x531,0x556}, {0x559,0x58A}, {0x58D,0x58F}, {0x591,0x5C7},
    {0x5D0,0x5EA}, {0x5EF,0x5F4}, {0x606,0x61B}, {0x61D,0x6DC}, {0x6DE,0x70D}, {0x710,0x74A},
    {0x74D,0x7B1}, {0x7C0,0x7FA}, {0x7FD,0x82D}, {0x830,0x83E}, {0x840,0x85B}, {0x85E,0x85E},
    {0x860,0x86A}, {0x870,0x88E}, {0x898,0x8E1}, {0x8E3,0x983}, {0x985,0x98C}, {0x98F,0x990},
    {0x993,0x9A8}, {0x9AA,0x9B0}, {0x9B2,0x9B2}, {0x9B6,0x9B9}, {0x9BC,0x9C4}, {0x9C7,0x9C8},
    {0x9CB,0x9CE}, {0x9D7,0x9D7}, {0x9DC,0x9DD}, {0x9DF,0x9E3}, {0x9E6,0x9FE}, {0xA01,0xA03},
    {0xA05,0xA0A}, {0xA0F,0xA10}, {0xA13,0xA28}, {0xA2A,0xA30}, {0xA32,0xA33}, {0xA35,0xA36},
    {0xA38,0xA39}, {0xA3C,0xA3C}, {0xA3E,0xA42}, {0xA47,0xA48}, {0xA4B,0xA4D}, {0xA51,0xA51},
    {0xA59,0xA5C}, {0xA5E,0xA5E}, {0xA66,0xA76}, {0xA81,0xA83}, {0xA85,0xA8D}, {0xA8F,0xA91},
    {0xA93,0xAA8}, {0xAAA,0xAB0}, {0xAB2,0xAB3}, {0xAB5,0xAB9}, {0xABC,0xAC5}, {0xAC7,0xAC9},
    {0xACB,0xACD}, {0xAD0,0xAD0}, {0xAE0,0xAE3}, {0xAE6,0xAF1}, {0xAF9,0xAFF}, {0xB01,0xB03},
    {0xB05,0xB0C}, {0xB0F,0xB10}, {0xB13,0xB28}, {0xB2A,0xB30}, {0xB32,0xB33}, {0xB35,0xB39},
    {0xB3C,0xB44}, {0xB47,0xB48}, {0xB4B,0xB4D}, {0xB55,0xB57}, {0xB5C,0xB5D}, {0xB5F,0xB63},
    {0xB66,0xB77}, {0xB82,0xB83}, {0xB85,0xB8A}, {0xB8E,0xB90}, {0xB92,0xB95}, {0xB99,0xB9A},
    {0xB9C,0xB9C}, {0xB9E,0xB9F}, {0xBA3,0xBA4}, {0xBA8,0xBAA}, {0xBAE,0xBB9}, {0xBBE,0xBC2},
    {0xBC6,0xBC8}, {0xBCA,0xBCD}, {0xBD0,0xBD0}, {0xBD7,0xBD7}, {0xBE6,0xBFA}, {0xC00,0xC0C},
    {0xC0E,0xC10}, {0xC12,0xC28}, {0xC2A,0xC39}, {0xC3C,0xC44}, {0xC46,0xC48}, {0xC4A,0xC4D},
    {0xC55,0xC56}, {0xC58,0xC5A}, {0xC5D,0xC5D}, {0xC60,0xC63}, {0xC66,0xC6F}, {0xC77,0xC8C},
    {0xC8E,0xC90}, {0xC92,0xCA8}, {0xCAA,0xCB3}, {0xCB5,0xCB9}, {0xCBC,0xCC4}, {0xCC6,0xCC8},
    {0xCCA,0xCCD}, {0xCD5,0xCD6}, {0xCDD,0xCDE}, {0xCE0,0xCE3}, {0xCE6,0xCEF}, {0xCF1,0xCF2},
    {0xD00,0xD0C}, {0xD0E,0xD10}, {0xD12,0xD44}, {0xD46,0xD48}, {0xD4A,0xD4F}, {0xD54,0xD63},
    {0xD66,0xD7F}, {0xD81,0xD83}, {0xD85,0xD96}, {0xD9A,0xDB1}, {0xDB3,0xDBB}, {0xDBD,0xDBD},
    {0xDC0,0xDC6}, {0xDCA,0xDCA}, {0xDCF,0xDD4}, {0xDD6,0xDD6}, {0xDD8,0xDDF}, {0xDE6,0xDEF},
    {0xDF2,0xDF4}, {0xE01,0xE3A}, {0xE3F,0xE5B}, {0xE81,0xE82}, {0xE84,0xE84}, {0xE86,0xE8A},
    {0xE8C,0xEA3}, {0xEA5,0xEA5}, {0xEA7,0xEBD}, {0xEC0,0xEC4}, {0xEC6,0xEC6}, {0xEC8,0xECD},
    {0xED0,0xED9}, {0xEDC,0xEDF}, {0xF00,0xF47}, {0xF49,0xF6C}, {0xF71,0xF97}, {0xF99,0xFBC},
    {0xFBE,0xFCC}, {0xFCE,0xFDA}, {0x1000,0x10C5}, {0x10C7,0x10C7}, {0x10CD,0x10CD},
    {0x10D0,0x1248}, {0x124A,0x124D}, {0x1250,0x1256}, {0x1258,0x1258}, {0x125A,0x125D},
    {0x1260,0x1288}, {0x128A,0x128D}, {0x1290,0x12B0}, {0x12B2,0x12B5}, {0x12B8,0x12BE},
    {0x12C0,0x12C0}, {0x12C2,0x12C5}, {0x12C8,0x12D6}, {0x12D8,0x1310}, {0x1312,0x1315},
    {0x1318,0x135A}, {0x135D,0x137C}, {0x1380,0x1399}, {0x13A0,0x13F5}, {0x13F8,0x13FD},
    {0x1400,0x169C}, {0x16A0,0x16F8}, {0x1700,0x1715}, {0x171F,0x1736}, {0x1740,0x1753},
    {0x1760,0x176C}, {0x176E,0x1770}, {0x1772,0x1773}, {0x1780,0x17DD}, {0x17E0,0x17E9},
    {0x17F0,0x17F9}, {0x1800,0x180D}, {0x180F,0x1819}, {0x1820,0x1878}, {0x1880,0x18AA},
    {0x18B0,0x18F5}, {0x1900,0x191E}, {0x1920,0x192B}, {0x1930,0x193B}, {0x1940,0x1940},
    {0x1944,0x196D}, {0x1970,0x1974}, {0x1980,0x19AB}, {0x19B0,0x19C9}, {0x19D0,0x19DA},
    {0x19DE,0x1A1B}, {0x1A1E,0x1A5E}, {0x1A60,0x1A7C}, {0x1A7F,0x1A89}, {0x1A90,0x1A99},
    {0x1AA0,0x1AAD}, {0x1AB0,0x1ACE}, {0x1B00,0x1B4C}, {0x1B50,0x1B7E}, {0x1B80,0x1BF3},
    {0x1BFC,0x1C37}, {0x1C3B,0x1C49}, {0x1C4D,0x1C88}, {0x1C90,0x1CBA}, {0x1CBD,0x1CC7},
    {0x1CD0,0x1CFA}, {0x1D00,0x1F15}, {0x1F18,0x1F1D}, {0x1F20,0x1F45}, {0x1F48,0x1F4D},
    {0x1F50,0x1F57}, {0x1F59,0x1F59}, {0x1F5B,0x1F5B}, {0x1F5D,0x1F5D}, {0x1F5F,0x1F7D},
    {0x1F80,0x1FB4}, {0x1FB6,0x1FC4}, {0x1FC6,0x1FD3}, {0x1FD6,0x1FDB}, {0x1FDD,0x1FEF},
    {0x1FF2,0x1FF4}, {0x1FF6,0x1FFE}, {0x2000,0x200A}, {0x2010,0x2027}, {0x202F,0x205F},
    {0x2070,0x2071}, {0x2074,0x208E}, {0x2090,0x209C}, {0x20A0,0x20C0}, {0x20D0,0x20F0},
    {0x2100,0x218B}, {0x2190,0x2426}, {0x2440,0x244A}, {0x2460,0x2B73}, {0x2B76,0x2B95},
    {0x2B97,0x2CF3}, {0x2CF9,0x2D25}, {0x2D27,0x2D27}, {0x2D2D,0x2D2D}, {0x2D30,0x2D67},
    {0x2D6F,0x2D70}, {0x2D7F,0x2D96}, {0x2DA0,0x2DA6}, {0x2DA8,0x2DAE}, {0x2DB0,0x2DB6},
    {0x2DB8,0x2DBE}, {0x2DC0,0x2DC6}, {0x2DC8,0x2DCE}, {0x2DD0,0x2DD6}, {0x2DD8,0x2DDE},
    {0x2DE0,0x2E5D}, {0x2E80,0x2E99}, {0x2E9B,0x2EF3}, {0x2F00,0x2FD5}, {0x2FF0,0x2FFB},
    {0x3000,0x303F}, {0x3041,0x3096}, {0x3099,0x30FF}, {0x3105,0x312F}, {0x3131,0x318E},
    {0x3190,0x31E3}, {0x31F0,0x321E}, {0x3220,0xA48C}, {0xA490,0xA4C6}, {0xA4D0,0xA62B},
    {0xA640,0xA6F7}, {0xA700,0xA7CA}, {0xA7D0,0xA7D1}, {0xA7D3,0xA7D3}, {0xA7D5,0xA7D9},
    {0xA7F2,0xA82C}, {0xA830,0xA839}, {0xA840,0xA877}, {0xA880,0xA8C5}, {0xA8CE,0xA8D9},
    {0xA8E0,0xA953}, {0xA95F,0xA97C}, {0xA980,0xA9CD}, {0xA9CF,0xA9D9}, {0xA9DE,0xA9FE},
    {0xAA00,0xAA36}, {0xAA40,0xAA4D}, {0xAA50,0xAA59}, {0xAA5C,0xAAC2}, {0xAADB,0xAAF6},
    {0xAB01,0xAB06}, {0xAB09,0xAB0E}, {0xAB11,0xAB16}, {0xAB20,0xAB26}, {0xAB28,0xAB2E},
    {0xAB30,0xAB6B}, {0xAB70,0xABED}, {0xABF0,0xABF9}, {0xAC00,0xD7A3}, {0xD7B0,0xD7C6},
    {0xD7CB,0xD7FB}, {0xF900,0xFA6D}, {0xFA70,0xFAD9}, {0xFB00,0xFB06}, {0xFB13,0xFB17},
    {0xFB1D,0xFB36}, {0xFB38,0xFB3C}, {0xFB3E,0xFB3E}, {0xFB40,0xFB41}, {0xFB43,0xFB44},
    {0xFB46,0xFBC2}, {0xFBD3,0xFD8F}, {0xFD92,0xFDC7}, {0xFDCF,0xFDCF}, {0xFDF0,0xFE19},
    {0xFE20,0xFE52}, {0xFE54,0xFE66}, {0xFE68,0xFE6B}, {0xFE70,0xFE74}, {0xFE76,0xFEFC},
    {0xFF01,0xFFBE}, {0xFFC2,0xFFC7}, {0xFFCA,0xFFCF}, {0xFFD2,0xFFD7}, {0xFFDA,0xFFDC},
    {0xFFE0,0xFFE6}, {0xFFE8,0xFFEE}, {0xFFFC,0xFFFD}, {0x10000,0x1000B}, {0x1000D,0x10026},
    {0x10028,0x1003A}, {0x1003C,0x1003D}, {0x1003F,0x1004D}, {0x10050,0x1005D}, {0x10080,0x100FA},
    {0x10100,0x10102}, {0x10107,0x10133}, {0x10137,0x1018E}, {0x10190,0x1019C}, {0x101A0,0x101A0},
    {0x101D0,0x101FD}, {0x10280,0x1029C}, {0x102A0,0x102D0}, {0x102E0,0x102FB}, {0x10300,0x10323},
    {0x1032D,0x1034A}, {0x10350,0x1037A}, {0x10380,0x1039D}, {0x1039F,0x103C3}, {0x103C8,0x103D5},
    {0x10400,0x1049D}, {0x104A0,0x104A9}, {0x104B0,0x104D3}, {0x104D8,0x104FB}, {0x10500,0x10527},
    {0x10530,0x10563}, {0x1056F,0x1057A}, {0x1057C,0x1058A}, {0x1058C,0x10592}, {0x10594,0x10595},
    {0x10597,0x105A1}, {0x105A3,0x105B1}, {0x105B3,0x105B9}, {0x105BB,0x105BC}, {0x10600,0x10736},
    {0x10740,0x10755}, {0x10760,0x10767}, {0x10780,0x10785}, {0x10787,0x107B0}, {0x107B2,0x107BA},
    {0x10800,0x10805}, {0x10808,0x10808}, {0x1080A,0x10835}, {0x10837,0x10838}, {0x1083C,0x1083C},
    {0x1083F,0x10855}, {0x10857,0x1089E}, {0x108A7,0x108AF}, {0x108E0,0x108F2}, {0x108F4,0x108F5},
    {0x108FB,0x1091B}, {0x1091F,0x10939}, {0x1093F,0x1093F}, {0x10980,0x109B7}, {0x109BC,0x109CF},
    {0x109D2,0x10A03}, {0x10A05,0x10A06}, {0x10A0C,0x10A13}, {0x10A15,0x10A17}, {0x10A19,0x10A35},
    {0x10A38,0x10A3A}, {0x10A3F,0x10A48}, {0x10A50,0x10A58}, {0x10A60,0x10A9F}, {0x10AC0,0x10AE6},
    {0x10AEB,0x10AF6}, {0x10B00,0x10B35}, {0x10B39,0x10B55}, {0x10B58,0x10B72}, {0x10B78,0x10B91},
    {0x10B99,0x10B9C}, {0x10BA9,0x10BAF}, {0x10C00,0x10C48}, {0x10C80,0x10CB2}, {0x10CC0,0x10CF2},
    {0x10CFA,0x10D27}, {0x10D30,0x10D39}, {0x10E60,0x10E7E}, {0x10E80,0x10EA9}, {0x10EAB,0x10EAD},
    {0x10EB0,0x10EB1}, {0x10F00,0x10F27}, {0x10F30,0x10F59}, {0x10F70,0x10F89}, {0x10FB0,0x10FCB},
    {0x10FE0,0x10FF6}, {0x11000,0x1104D}, {0x11052,0x11075}, {0x1107F,0x110BC}, {0x110BE,0x110C2},
    {0x110D0,0x110E8}, {0x110F0,0x110F9}, {0x11100,0x11134}, {0x11136,0x11147}, {0x11150,0x11176},
    {0x11180,0x111DF}, {0x111E1,0x111F4}, {0x11200,0x11211}, {0x11213,0x1123E}, {0x11280,0x11286},
    {0x11288,0x11288}, {0x1128A,0x1128D}, {0x1128F,0x1129D}, {0x1129F,0x112A9}, {0x112B0,0x112EA},
    {0x112F0,0x112F9}, {0x11300,0x11303}, {0x11305,0x1130C}, {0x1130F,0x11310}, {0x11313,0x11328},
    {0x1132A,0x11330}, {0x11332,0x11333}, {0x11335,0x11339}, {0x1133B,0x11344}, {0x11347,0x11348},
    {0x1134B,0x1134D}, {0x11350,0x11350}, {0x11357,0x11357}, {0x1135D,0x11363}, {0x11366,0x1136C},
    {0x11370,0x11374}, {0x11400,0x1145B}, {0x1145D,0x11461}, {0x11480,0x114C7}, {0x114D0,0x114D9},
    {0x11580,0x115B5}, {0x115B8,0x115DD}, {0x11600,0x11644}, {0x11650,0x11659}, {0x11660,0x1166C},
    {0x11680,0x116B9}, {0x116C0,0x116C9}, {0x11700,0x1171A}, {0x1171D,0x1172B}, {0x11730,0x11746},
    {0x11800,0x1183B}, {0x118A0,0x118F2}, {0x118FF,0x11906}, {0x11909,0x11909}, {0x1190C,0x11913},
    {0x11915,0x11916}, {0x11918,0x11935}, {0x11937,0x11938}, {0x1193B,0x11946}, {0x11950,0x11959},
    {0x119A0,0x119A7}, {0x119AA,0x119D7}, {0x119DA,0x119E4}, {0x11A00,0x11A47}, {0x11A50,0x11AA2},
    {0x11AB0,0x11AF8}, {0x11C00,0x11C08}, {0x11C0A,0x11C36}, {0x11C38,0x11C45}, {0x11C50,0x11C6C},
    {0x11C70,0x11C8F}, {0x11C92,0x11CA7}, {0x11CA9,0x11CB6}, {0x11D00,0x11D06}, {0x11D08,0x11D09},
    {0x11D0B,0x11D36}, {0x11D3A,0x11D3A}, {0x11D3C,0x11D3D}, {0x11D3F,0x11D47}, {0x11D50,0x11D59},
    {0x11D60,0x11D65}, {0x11D67,0x11D68}, {0x11D6A,0x11D8E}, {0x11D90,0x11D91}, {0x11D93,0x11D98},
    {0x11DA0,0x11DA9}, {0x11EE0,0x11EF8}, {0x11FB0,0x11FB0}, {0x11FC0,0x11FF1}, {0x11FFF,0x12399},
    {0x12400,0x1246E}, {0x12470,0x12474}, {0x12480,0x12543}, {0x12F90,0x12FF2}, {0x13000,0x1342E},
    {0x14400,0x14646}, {0x16800,0x16A38}, {0x16A40,0x16A5E}, {0x16A60,0x16A69}, {0x16A6E,0x16ABE},
    {0x16AC0,0x16AC9}, {0x16AD0,0x16AED}, {0x16AF0,0x16AF5}, {0x16B00,0x16B45}, {0x16B50,0x16B59},
    {0x16B5B,0x16B61}, {0x16B63,0x16B77}, {0x16B7D,0x16B8F}, {0x16E40,0x16E9A}, {0x16F00,0x16F4A},
    {0x16F4F,0x16F87}, {0x16F8F,0x16F9F}, {0x16FE0,0x16FE4}, {0x16FF0,0x16FF1}, {0x17000,0x187F7},
    {0x18800,0x18CD5}, {0x18D00,0x18D08}, {0x1AFF0,0x1AFF3}, {0x1AFF5,0x1AFFB}, {0x1AFFD,0x1AFFE},
    {0x1B000,0x1B122}, {0x1B150,0x1B152}, {0x1B164,0x1B167}, {0x1B170,0x1B2FB}, {0x1BC00,0x1BC6A},
    {0x1BC70,0x1BC7C}, {0x1BC80,0x1BC88}, {0x1BC90,0x1BC99}, {0x1BC9C,0x1BC9F}, {0x1CF00,0x1CF2D},
    {0x1CF30,0x1CF46}, {0x1CF50,0x1CFC3}, {0x1D000,0x1D0F5}, {0x1D100,0x1D126}, {0x1D129,0x1D172},
    {0x1D17B,0x1D1EA}, {0x1D200,0x1D245}, {0x1D2E0,0x1D2F3}, {0x1D300,0x1D356}, {0x1D360,0x1D378},
    {0x1D400,0x1D454}, {0x1D456,0x1D49C}, {0x1D49E,0x1D49F}, {0x1D4A2,0x1D4A2}, {0x1D4A5,0x1D4A6},
    {0x1D4A9,0x1D4AC}, {0x1D4AE,0x1D4B9}, {0x1D4BB,0x1D4BB}, {0x1D4BD,0x1D4C3}, {0x1D4C5,0x1D505},
    {0x1D507,0x1D50A}, {0x1D50D,0x1D514}, {0x1D516,0x1D51C}, {0x1D51E,0x1D539}, {0x1D53B,0x1D53E},
    {0x1D540,0x1D544}, {0x1D546,0x1D546}, {0x1D54A,0x1D550}, {0x1D552,0x1D6A5}, {0x1D6A8,0x1D7CB},
    {0x1D7CE,0x1DA8B}, {0x1DA9B,0x1DA9F}, {0x1DAA1,0x1DAAF}, {0x1DF00,0x1DF1E}, {0x1E000,0x1E006},
    {0x1E008,0x1E018}, {0x1E01B,0x1E021}, {0x1E023,0x1E024}, {0x1E026,0x1E02A}, {0x1E100,0x1E12C},
    {0x1E130,0x1E13D}, {0x1E140,0x1E149}, {0x1E14E,0x1E14F}, {0x1E290,0x1E2AE}, {0x1E2C0,0x1E2F9},
    {0x1E2FF,0x1E2FF}, {0x1E7E0,0x1E7E6}, {0x1E7E8,0x1E7EB}, {0x1E7ED,0x1E7EE}, {0x1E7F0,0x1E7FE},
    {0x1E800,0x1E8C4}, {0x1E8C7,0x1E8D6}, {0x1E900,0x1E94B}, {0x1E950,0x1E959}, {0x1E95E,0x1E95F},
    {0x1EC71,0x1ECB4}, {0x1ED01,0x1ED3D}, {0x1EE00,0x1EE03}, {0x1EE05,0x1EE1F}, {0x1EE21,0x1EE22},
    {0x1EE24,0x1EE24}, {0x1EE27,0x1EE27}, {0x1EE29,0x1EE32}, {0x1EE34,0x1EE37}, {0x1EE39,0x1EE39},
    {0x1EE3B,0x1EE3B}, {0x1EE42,0x1EE42}, {0x1EE47,0x1EE47}, {0x1EE49,0x1EE49}, {0x1EE4B,0x1EE4B},
    {0x1EE4D,0x1EE4F}, {0x1EE51,0x1EE52}, {0x1EE54,0x1EE54}, {0x1EE57,0x1EE57}, {0x1EE59,0x1EE59},
    {0x1EE5B,0x1EE5B}, {0x1EE5D,0x1EE5D}, {0x1EE5F,0x1EE5F}, {0x1EE61,0x1EE62}, {0x1EE64,0x1EE64},
    {0x1EE67,0x1EE6A}, {0x1EE6C,0x1EE72}, {0x1EE74,0x1EE77}, {0x1EE79,0x1EE7C}, {0x1EE7E,0x1EE7E},
    {0x1EE80,0x1EE89}, {0x1EE8B,0x1EE9B}, {0x1EEA1,0x1EEA3}, {0x1EEA5,0x1EEA9}, {0x1EEAB,0x1EEBB},
    {0x1EEF0,0x1EEF1}, {0x1F000,0x1F02B}, {0x1F030,0x1F093}, {0x1F0A0,0x1F0AE}, {0x1F0B1,0x1F0BF},
    {0x1F0C1,0x1F0CF}, {0x1F0D1,0x1F0F5}, {0x1F100,0x1F1AD}, {0x1F1E6,0x1F202}, {0x1F210,0x1F23B},
    {0x1F240,0x1F248}, {0x1F250,0x1F251}, {0x1F260,0x1F265}, {0x1F300,0x1F6D7}, {0x1F6DD,0x1F6EC},
    {0x1F6F0,0x1F6FC}, {0x1F700,0x1F773}, {0x1F780,0x1F7D8}, {0x1F7E0,0x1F7EB}, {0x1F7F0,0x1F7F0},
    {0x1F800,0x1F80B}, {0x1F810,0x1F847}, {0x1F850,0x1F859}, {0x1F860,0x1F887}, {0x1F890,0x1F8AD},
    {0x1F8B0,0x1F8B1}, {0x1F900,0x1FA53}, {0x1FA60,0x1FA6D}, {0x1FA70,0x1FA74}, {0x1FA78,0x1FA7C},
    {0x1FA80,0x1FA86}, {0x1FA90,0x1FAAC}, {0x1FAB0,0x1FABA}, {0x1FAC0,0x1FAC5}, {0x1FAD0,0x1FAD9},
    {0x1FAE0,0x1FAE7}, {0x1FAF0,0x1FAF6}, {0x1FB00,0x1FB92}, {0x1FB94,0x1FBCA}, {0x1FBF0,0x1FBF9},
    {0x20000,0x2A6DF}, {0x2A700,0x2B738}, {0x2B740,0x2B81D}, {0x2B820,0x2CEA1}, {0x2CEB0,0x2EBE0},
    {0x2F800,0x2FA1D}, {0x30000,0x3134A}, {0xE0100,0xE01EF},
};

bool isGraphic(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;  // the table's first range; names are mostly ASCII
  // Finds the first range that starts after c, so the one before it is the only range that can
  // hold c. For 0x378 the search stops at {0x37A,0x37F}, the step back gives {0xAE,0x377}, and
  // 0x378 is past its end: not graphic.
  auto it = std::upper_bound(std::begin(kGraphic), std::end(kGraphic), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  // Guards the step back, which would leave the table if c came before its first range.
  if (it == std::begin(kGraphic)) return false;
  --it;
  return c <= it->hi;
}

// Space separators other than U+0020 are graphic but not printable.
bool isSpaceSeparator(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// U+0020 is the one space that counts as printable: U+3000 is in the table, yet fails here.
// ValidFileName reports the two failures with different messages.
bool isPrint(char32_t c) { return isGraphic(c) && (c == 0x20 || !isSpaceSeparator(c)); }

// Decodes one UTF-8 character at s[i]; an invalid or truncated sequence reads as U+FFFD of length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  // Offsets are relative to i, and the unsigned type keeps bytes from 0x80 up from turning
  // negative in the comparisons. The caller must pass an i inside s, since the lead byte is read
  // unchecked.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  // Stays 1 on every failing return, so a caller moves on by one byte and can tell a bad byte from
  // a real U+FFFD, which has length 3.
  len = 1;
  if (c0 < 0x80) return c0;
  // The lead byte fixes the length; a stray continuation byte (0x80 to 0xBF) gives 0 and is
  // refused on the next line, which also makes sure that the remaining bytes lie inside s before
  // they are read.
  size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (n == 0 || c0 > 0xF4 || i + n > s.size()) return 0xFFFD;
  // The shift leaves just the payload bits of the lead byte: 0x0F for three bytes. E2 82 AC starts
  // with 2, becomes 0x82 after the second byte and 0x20AC after the third.
  char32_t cp = c0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and holds the smallest value that needs that many bytes. C0 AF would
  // decode to 0x2F, a slash in two bytes; it is below 0x80 and so reads as invalid.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

// The reverse of decodeRune: 0x20AC is written as E2 82 AC. Nothing is validated here, so c must
// be a real code point; the U+FFFD that stands for an invalid byte comes out as its own three
// bytes.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string hexBytes(std::string_view s) {
  // The loop variable is an unsigned char so that a byte such as 0xFF prints as "ff" and not as a
  // negative number.
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Elements of a name split at both separators, as a Windows peer would read it.
std::vector<std::string_view> elements(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the last character so that the final element is flushed by the same branch.
  // Empty elements are dropped: "a//b\c" gives a, b and c. The results are views into name and
  // must not outlive it.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || isSep(name[i])) {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// NUL, CON, COM1 and the like, also with an extension ("nul.txt") or trailing spaces.
bool isReservedName(std::string_view elem) {
  // Cut at the first dot, not the last, so "nul.tar.gz" is judged as "nul". Without a dot, find
  // returns npos and the whole element is taken.
  std::string_view stem = elem.substr(0, elem.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") {
    return true;
  }
  // Needs at least one character after the prefix, so plain "COM" passes. The tail must be exactly
  // one digit from 1 to 9: "com7" is reserved, "COM10" and "COM0" are not.
  if (up.size() >= 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    std::string_view tail = std::string_view(up).substr(3);
    if (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') return true;
    // COM¹, COM², COM³ (superscript digits) are reserved as well.
    if (tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3") return true;
  }
  return false;
}

// True for a drive letter with a colon, even without a separator after it ("c:x"), and for two
// leading separators in either style or mixed. It is a test of text, so it gives the same answer
// on every platform.
bool hasVolumeName(std::string_view name) {
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  bool unc = name.size() >= 2 && isSep(name[0]) && isSep(name[1]);
  return drive || unc;
}

bool isInside(const std::string& path, const std::string& root) {
  // Compares text only, so both paths must already be absolute and cleaned. The root itself counts
  // as inside.
  if (path == root) return true;
  // The general test below would look for a slash right after the root, which "/etc" does not have
  // when the root is "/".
  if (root == "/") return path.starts_with('/');
  // The slash check stops a sibling with the same prefix: for root "/a/b", the path "/a/bc" has
  // 'c' at index 4 and is outside.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// Puts s in double quotes with escapes, so that control characters and broken UTF-8 show up as
// text. Printable characters keep their original bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t c = decodeRune(s, i, len);
    if (c == 0xFFFD && len == 1) {  // an invalid byte, not a real U+FFFD
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      continue;
    }
    // Each continue here belongs to the for loop and moves on to the next character; break leaves
    // just the switch, so the remaining characters reach the tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(c)) {
      out.append(s.substr(i, len));
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(c));
    }
  }
  return out + "\"";
}

// Drops the characters that isPrint refuses, so "a<tab>b" becomes "ab", and writes an invalid byte
// as U+FFFD. The result can be empty, and separators and ".." are left in place, so this does not
// replace ValidFileName.
std::string SanitizeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0, len = 0; i < name.size(); i += len) {
    char32_t c = decodeRune(name, i, len);
    if (isPrint(c)) appendRune(out, c);
  }
  return out;
}

// Checks a name by its text alone, first its characters and then its form, and reports the first
// failure. Both slash styles count as separators, so the verdict does not depend on the system
// that made the name.
Result<> ValidFileName(std::string_view name) {
  for (size_t i = 0, len = 0; i < name.size(); i += len) {
    char32_t c = decodeRune(name, i, len);
    // Tested before isPrint, which would also fail for these: control and unassigned characters
    // get this message, and spaces other than U+0020 get the next one.
    if (!isGraphic(c)) {
      return Failf("non-graphical unicode: {} U+{} in '{}'", hexBytes(name.substr(i, len)),
                   static_cast<uint32_t>(c), hexBytes(name));
    }
    if (!isPrint(c)) {
      return Failf("non-printable unicode: {} U+{} in '{}'", hexBytes(name.substr(i, len)),
                   static_cast<uint32_t>(c), hexBytes(name));
    }
  }
  // The colon test singles out the drive form of hasVolumeName. "c:\x" is absolute; "c:x" is not,
  // and is refused further down because of its colon.
  bool driveAbs = name.size() >= 3 && hasVolumeName(name) && name[1] == ':' && isSep(name[2]);
  if (name.starts_with('/') || name.starts_with("\\\\") || driveAbs) {
    return Failf("filename cannot be an absolute path: '{}'", name);
  }
  // Refuses the empty name, a single leading backslash and a colon anywhere, which on Windows can
  // mean a drive or an alternate data stream.
  bool local = !name.empty() && !isSep(name.front()) && name.find(':') == std::string_view::npos;
  if (local) {
    // A reserved word counts in any position, so "a/nul.txt/b" is refused too.
    for (auto e : elements(name)) {
      if (isReservedName(e)) local = false;
    }
  }
  if (local) {
    // CleanPath splits at '/' only, so backslashes are converted in a copy first. "a\..\..\b"
    // cleans to "../b" and is refused, while "a/../b" cleans to "b" and passes this test.
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string cleaned = CleanPath(slashed);
    if (cleaned == ".." || cleaned.starts_with("../")) local = false;
  }
  if (!local) return Failf("filename must be a local path: '{}'", name);
  return Ok();
}

namespace {

// The cleaned path of name below the absolute folder absDest, if it stays below it.
Result<std::string> entryBelow(const std::string& absDest, std::string_view name) {
  if (name.starts_with('/') || hasVolumeName(name)) return Fail("path escapes destination");
  // Cleaning comes before the comparison, since ".." has to be resolved for the prefix test to
  // mean anything: "/d" with "a/../../x" becomes "/x", which is outside "/d". absDest must itself
  // be clean for the prefixes to agree.
  std::string target = CleanPath(absDest + "/" + std::string(name));
  if (!isInside(target, absDest)) return Fail("path escapes destination");
  return target;
}

}  // namespace

// Joins and checks by text, without the character rules of ValidFileName. The name is tested
// before AbsPath, so an absolute one fails the same way whatever dest is.
Result<std::filesystem::path> resolveUnzipPath(const std::filesystem::path& dest, std::string_view name) {
  if (name.starts_with('/') || hasVolumeName(name)) return Fail("path escapes destination");
  auto absDest = AbsPath(dest.string());
  if (!absDest) return FailWrap(absDest.error(), "failed to resolve destination");
  return std::filesystem::path(TRY(entryBelow(*absDest, name)));
}

// Builds a resolver for one name, so nothing is remembered between calls. A caller with many names
// for one folder saves lookups by keeping a ReceivedPathResolver.
Result<std::filesystem::path> ResolveReceivedPath(const std::filesystem::path& dest, std::string_view name) {
  return ReceivedPathResolver(dest).Resolve(name);
}

// Text checks come first, then the destination is resolved once, then the existing elements of the
// target are examined on disk. Nothing is created here; the result is a path that may not exist
// yet. With leafCreatedByCaller the last element is left out of the disk check.
Result<std::filesystem::path> ReceivedPathResolver::Resolve(std::string_view name, bool leafCreatedByCaller) {
  TRY(ValidFileName(name));
  for (auto e : elements(name)) {
    // Lower case makes ".SSH" match as well, which matters on file systems that ignore case.
    // kMarkedFilesName has to be in lower case for its comparison to succeed.
    std::string low = LowerAscii(e);
    // Stricter than the cleaned form needs: "a/../b" would stay inside the destination, yet is
    // refused.
    if (e == "..") return Failf("filename must not contain '..': '{}'", name);
    if (low == ".ssh") return Failf("filename must not contain '.ssh': '{}'", name);
    if (low == kMarkedFilesName) return Failf("filename is reserved: '{}'", name);
  }
  if (name.starts_with('/') || hasVolumeName(name)) return Fail("path escapes destination");  // before any lookup
  // Done on the first name that gets this far and then kept. Both members are set only after both
  // lookups succeed, so a failed call leaves absDest_ empty and the next one tries again.
  if (absDest_.empty()) {
    auto abs = AbsPath(dest_.string());
    if (!abs) return FailWrap(abs.error(), "failed to resolve destination");
    std::error_code ec;
    // canonical follows links and needs dest to exist. Targets are built from absDest_, as the
    // caller named it, while the ends of links are compared with realDest_, because canonical
    // paths have no links left in them.
    std::string real = std::filesystem::canonical(dest_, ec).string();
    if (ec) return std::unexpected(SysError("realpath", dest_.string(), ec.value()));
    absDest_ = std::move(*abs);
    realDest_ = std::move(real);
  }
  std::string target = TRY(entryBelow(absDest_, name));

  // Nothing may be written through a link that leads out of dest: check every existing element.
  std::string rest = target.substr(absDest_.size());
  std::string cur = absDest_;
  std::vector<std::string_view> parts = elements(rest);
  if (leafCreatedByCaller && !parts.empty()) parts.pop_back();
  for (auto e : parts) {
    cur += "/";
    cur += e;
    // A folder seen once is not looked up again for later names. Links are not stored here, so
    // they are checked anew each time.
    if (dirs_.count(cur)) continue;
    // Remembered absences hold only as long as nothing has been written, since a write may create
    // the folder.
    if (nothingWritten_ && missing_.count(cur)) break;  // it and all below it are not there
    struct stat st {};
    // lstat reports the link itself; stat would follow it and hide that there is one.
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT && nothingWritten_) missing_.insert(cur);
      // With this element absent, nothing below it can exist, so there is no further link to find.
      if (errno == ENOENT || errno == ENOTDIR) break;
      return std::unexpected(SysError("lstat", cur, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      // Resolves the whole chain of links. A link that stays inside the destination is accepted; a
      // dangling one makes canonical fail and is refused, since its end cannot be judged.
      auto real = std::filesystem::canonical(cur, ec);
      if (ec || !isInside(real.string(), realDest_)) {
        return Failf("filename leads through a symbolic link out of the destination: '{}'", name);
      }
    } else if (S_ISDIR(st.st_mode)) {
      dirs_.insert(cur);
    } else {
      break;  // writing below a file fails by itself
    }
  }
  return std::filesystem::path(target);
}

// Simplifies a path without looking at the disk: "/a/./b//../c" becomes "/a/c". Links are not
// considered, so the result can name another place than the original if an element before ".." is
// a link.
std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string_view e = path.substr(start, i - start);
    start = i + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". "a/../../b"
      // becomes "../b"; in a rooted path the surplus is dropped, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // Everything cancelled out, as in "a/.." or an empty path; the current folder is the answer,
  // never an empty string.
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  // Cleaned by text, with links left as they are. A relative path is joined to the current folder,
  // so the result depends on when this is called; an empty path gives that folder.
  if (path.starts_with('/')) return CleanPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(SysError("getwd", "", ec.value()));
  return CleanPath(cwd.string() + "/" + std::string(path));
}

// Splits at '/' only, unlike elements, so a backslash stays part of its name. "/a//b/" gives a and
// b; "." and ".." are kept. The views need path to stay alive.
std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" yields "/" and not ".". A trailing slash counts as
  // the end of the folder part: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, pos + 1));
}

// Trailing slashes are removed down to a last character, so "a/b/" gives "b" and "///" gives "/".
// An empty path gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

namespace {

const Error& badPattern() {
  // Built once and shared by MatchName and Glob; being static, it stays valid behind the returned
  // reference.
  static const Error e("syntax error in pattern");
  return e;
}

// Checks a bracket expression starting at p[i] == '['; sets end to the index after ']'.
bool scanClass(std::string_view p, size_t i, size_t& end) {
  ++i;
  // Either sign negates the class and is not a member, so it is stepped over before the first
  // member is read.
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  bool first = true;
  while (i < p.size()) {
    // A ']' in first place is an ordinary member: "[]a]" holds ']' and 'a', and "[]" is unclosed.
    if (p[i] == ']' && !first) {
      end = i + 1;
      return true;
    }
    first = false;
    size_t len = 1;
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    }
    char32_t lo = decodeRune(p, i, len);
    i += len;
    // A '-' right before the closing bracket is a plain character, so "[a-]" holds 'a' and '-'.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (p[i] == '\\' && ++i >= p.size()) return false;
      char32_t hi = decodeRune(p, i, len);
      i += len;
      // A range that runs backwards, such as "[z-a]", makes the pattern malformed instead of
      // matching nothing.
      if (hi < lo) return false;
    }
  }
  return false;
}

// Walks the pattern once and refuses an unclosed class and a backslash with nothing after it. The
// matching code depends on this: it reads the character after a backslash without a bounds check.
bool validPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t end = 0;
      if (!scanClass(p, i, end)) return false;
      // end is past the ']' and the loop adds one, so stepping back by one lands on the next
      // unread character.
      i = end - 1;
    }
  }
  return true;
}

// Matches the rune c against the well-formed class at p[i]; sets end past the class.
bool matchClass(std::string_view p, size_t i, char32_t c, size_t& end) {
  // Reads the class by the same rules as scanClass, and the two must change together: if they
  // disagreed, end would point into the middle of the pattern.
  ++i;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false, first = true;
  while (i < p.size()) {
    if (p[i] == ']' && !first) break;
    first = false;
    size_t len = 1;
    if (p[i] == '\\') ++i;
    // A single character is treated as a range of one, so the comparison below serves both cases.
    char32_t lo = decodeRune(p, i, len), hi = lo;
    i += len;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (p[i] == '\\') ++i;
      hi = decodeRune(p, i, len);
      i += len;
    }
    // The loop goes on after a hit, because end is known only once the closing bracket is found.
    if (c >= lo && c <= hi) matched = true;
  }
  end = i + 1;
  // Negation flips the result: for "[!a]" and 'b', matched is false and negate is true, so it
  // matches.
  return matched != negate;
}

bool matchValid(std::string_view p, std::string_view n) {
  // One pass with a single point of return: starP is the pattern position after the latest star,
  // and starN is where the text not yet taken by that star begins. Earlier stars need no retry,
  // because the latest one can absorb whatever they could have.
  size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      size_t len = 1;
      char pc = p[pi];
      if (pc == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        // The star takes nothing at first. For "*ab" against "aab", the second 'a' fails against
        // 'b', so the star takes one 'a' and the rest matches from index 1.
        starP = pi;
        starN = ni;
        continue;
      }
      // Consumes a whole UTF-8 character, so one '?' matches one letter of any byte length. It
      // does not match a slash, and neither does a class, even a negated one.
      if (pc == '?' && n[ni] != '/') {
        decodeRune(n, ni, len);
        ++pi;
        ni += len;
        continue;
      }
      if (pc == '[' && n[ni] != '/') {
        size_t end = 0;
        char32_t c = decodeRune(n, ni, len);
        if (matchClass(p, pi, c, end)) {
          pi = end;
          ni += len;
          continue;
        }
      } else if (pc != '?' && pc != '[') {
        // After a backslash the next character is literal, so "\*" matches a real star. Comparing
        // bytes is enough for longer characters too, as their bytes are matched one after the
        // other.
        size_t lit = pc == '\\' ? pi + 1 : pi;
        if (p[lit] == n[ni]) {
          pi = lit + 1;
          ++ni;
          continue;
        }
      }
    }
    // Mismatch: let the last star take one more character, never a separator.
    if (starP == std::string_view::npos || n[starN] == '/') return false;
    // Advances by a full character, so that a later '?' or class does not begin in the middle of
    // one.
    size_t len = 1;
    decodeRune(n, starN, len);
    starN += len;
    ni = starN;
    pi = starP;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Stars left at the end match nothing. Any other remainder means the name ran out too early, as
  // with "a*b" and "a".
  return pi == p.size();
}

// The backslash counts too, so an escaped name goes through the matcher, which removes the escape,
// and is not looked up as written.
bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

std::string joinPath(std::string_view dir, std::string_view name) {
  // Cleaning drops a leading "./": "." and "x" give "x", so a pattern without a folder yields bare
  // names.
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

Result<> globIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // A missing, unreadable or non-folder dir is no match and no error. stat follows links, so a
  // linked folder is searched.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Ok();
  // Names are gathered and the folder closed before matching, since TRY below can return early and
  // would leave the folder open.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (TRY(MatchName(pattern, n))) out.push_back(joinPath(dir, n));
  }
  return Ok();
}

}  // namespace

Result<bool> MatchName(std::string_view pattern, std::string_view name) {
  // The whole pattern is checked first, so a malformed one is an error even for a name that would
  // have failed at its first character.
  if (!validPattern(pattern)) return std::unexpected(badPattern());
  return matchValid(pattern, name);
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  if (!validPattern(pattern)) return std::unexpected(badPattern());
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    struct stat st {};
    // lstat lets a dangling link count as existing. The pattern is returned as written, not
    // cleaned.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  auto slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(pattern.substr(0, slash + 1));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // Removes the slash kept by the cut, except for the root, which would otherwise become empty.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!hasMeta(dir)) {
    TRY(globIn(dir, file, out));
    return out;
  }
  // The recursion ends because dir gets shorter each time; an equal dir would repeat the same call
  // forever.
  if (dir == pattern) return std::unexpected(badPattern());
  for (const auto& d : TRY(Glob(dir))) TRY(globIn(d, file, out));
  return out;
}

namespace {

// A folder's entries, sorted, with the folder still open so that they can be looked at relative
// to it (fstatat with the folder's descriptor skips a path lookup per entry).
struct Listing {
  // Owns the open folder; walkFrom resets it before it goes down.
  Fd fd;
  std::vector<std::string> names;
};

// Sets err to 0 on success and to the errno value on failure. After a read error part of the names
// may be present, so callers must look at err and not at the list.
Listing listNames(const std::string& dir, int& err) {
  Listing out;
  err = 0;
  // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was looked at, so
  // the walk does not leave the tree that way.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return out;
  }
  // The listing reads from its own descriptor: closedir closes it, the copy stays for fstatat.
  int listFd = ::dup(fd);
  out.fd = Fd(fd);
  // On success the stream owns listFd and closedir closes it; on failure it still belongs to this
  // function and is closed below, after errno has been saved.
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!d) {
    err = errno;
    if (listFd >= 0) ::close(listFd);
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// Returns true when the walk is to stop.
bool walkFrom(const std::string& path, const struct stat& st, const WalkFn& fn) {
  // st comes from lstat or its equivalent, so a link to a folder lands here and is reported
  // without being followed. SkipDir has no special effect for such an entry.
  if (!S_ISDIR(st.st_mode)) return fn(path, &st, nullptr) == WalkStep::Stop;
  int err = 0;
  // The folder is read before fn hears of it, so an unreadable one is reported once, with its
  // error, and not first as good.
  auto listing = listNames(path, err);
  if (err != 0) {
    Error e = SysError("open", path, err);
    return fn(path, &st, &e) == WalkStep::Stop;
  }
  // A folder comes before its contents, which lets fn leave it out: SkipDir returns false, and the
  // caller carries on with the next sibling.
  WalkStep step = fn(path, &st, nullptr);
  if (step == WalkStep::Stop) return true;
  if (step == WalkStep::SkipDir) return false;
  // Every entry is looked at through the open folder, which is closed before the walk goes down:
  // one descriptor at a time, however deep the tree.
  struct Entry {
    int err = 0;
    struct stat st {};
  };
  std::vector<Entry> entries(listing.names.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // A failure is stored with its entry, so one that vanished since the listing does not stop the
    // others.
    if (::fstatat(listing.fd.get(), listing.names[i].c_str(), &entries[i].st, AT_SYMLINK_NOFOLLOW) != 0) {
      entries[i].err = errno;
    }
  }
  listing.fd.reset();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& n = listing.names[i];
    // Avoids "//x" for children of the root folder.
    std::string child = path == "/" ? "/" + n : path + "/" + n;
    if (entries[i].err != 0) {
      Error e = SysError("lstat", child, entries[i].err);
      // There is no state to pass, so fn gets a null pointer and must look at the error first.
      // Anything but Stop continues with the next entry.
      if (fn(child, nullptr, &e) == WalkStep::Stop) return true;
      continue;
    }
    if (walkFrom(child, entries[i].st, fn)) return true;
  }
  return false;
}

}  // namespace

// Visits root and all below it, siblings in sorted byte order. Errors go to fn and nowhere else,
// since nothing is returned. A root that is a link is reported as a link and not entered.
void Walk(const std::string& root, const WalkFn& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    Error e = SysError("lstat", root, errno);
    fn(root, nullptr, &e);
    return;
  }
  walkFrom(root, st, fn);
}

}  // namespace zorv::utils
