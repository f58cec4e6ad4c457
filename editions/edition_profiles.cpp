/*
 * Defines the data file name and fixed wording that set the two programs apart. The advice arrays
 * are private here and reach the viewer through the profiles, each pointing the user to the other
 * edition.
 */
#include "editions/edition_profiles.h"

namespace editions {
namespace {

// Empty strings are blank lines. The tests expect the last entry to be blank and the one before it
// to name the sibling program in double quotes.
constexpr std::string_view kKestrelAdvice[] = {
    " If this is an NYSE or AMEX stock, please order the NYSE+AMEX data base",
    "",
    " and try again.",
    "",
    "",
    " To run the NYSE+AMEX data base, get out of this program and then run",
    "",
    " the NYSE+AMEX program by typing \"OSPREY\" and press <Enter>.",
    "",
};

constexpr std::string_view kOspreyAdvice[] = {
    " If this is an OTC stock, please order the OTC data base and try again.",
    "",
    "",
    " To run the OTC data base, get out of this program and then run",
    "",
    " the OTC program by typing \"KESTREL\" and press <Enter>.",
    "",
};

}  // namespace

const viewer::EditionProfile kKestrelProfile{
    .dataFileName = "#DSK_BTR.ROT",
    .headline = " =============== PRECISE, RELIABLE, FORECASTS ON 3,000 STOCKS ===============",
    .editionBanner =
        " ****** OTC EDITION **** OTC EDITION **** OTC EDITION **** OTC EDITION ******",
    .notFoundLabel = " SYMBOL: ",
    .notFoundSuffix = " is NOT FOUND in this OTC data base.",
    .notFoundAdvice = kKestrelAdvice,
    .siblingProgram = "OSPREY",
};

// Differs from the OTC profile in spacing too: the headline has 78 characters against 77, and the
// label has no trailing blank.
const viewer::EditionProfile kOspreyProfile{
    .dataFileName = "#DSK_BTR.RAN",
    .headline = " =============== PRECISE, RELIABLE, FORECASTS ON 3,000 STOCKS ================",
    .editionBanner =
        " ****** NYSE+AMEX EDITION **** NYSE+AMEX EDITION **** NYSE+AMEX EDITION ******",
    .notFoundLabel = " SYMBOL:",
    .notFoundSuffix = " is NOT FOUND in this NYSE+AMEX data base.",
    .notFoundAdvice = kOspreyAdvice,
    .siblingProgram = "KESTREL",
};

}  // namespace editions
