# The product texts that each deliverable is built with. Every one is a cache variable, so a
# distributor sets it on the configure line, for example
#   cmake -S . -B build -DPRODUCT_SUPPORT_TELEPHONE="(800) 555-0100"
# Screen lines are built from them; each screen line must stay within 79 characters, which the
# screen tests check for the values in force.
set(PRODUCT_PUBLISHER_NAME "Fieldfare Market Research, Inc." CACHE STRING
    "Publisher's name")
set(PRODUCT_PUBLISHER_STREET "410 Harbor View Drive, Suite 12" CACHE STRING
    "Publisher's street address")
set(PRODUCT_PUBLISHER_CITY "Portland, ME 04101" CACHE STRING
    "Rest of the publisher's postal address: city, state and postal code")
set(PRODUCT_BUSINESS_DAYS "Monday through Friday" CACHE STRING "Publisher's business days")
set(PRODUCT_BUSINESS_HOURS "9:00 AM to 5:00 PM Eastern Time" CACHE STRING
    "Publisher's business hours on those days")
set(PRODUCT_ORDER_TELEPHONE "(207) 555-0142" CACHE STRING
    "Telephone number for orders and inquiries")
set(PRODUCT_SUPPORT_TELEPHONE "(207) 555-0199" CACHE STRING
    "Telephone number named in the error reports")
set(PRODUCT_RIGHTS_HOLDER "Copyright (C) 2026 Fieldfare Market Research, Inc." CACHE STRING
    "Rights notice: the holder line, followed on the screen by 'All rights reserved.'")
# The default follows the order telephone number given above.
set(PRODUCT_ORDERING_LINE
    "Call ${PRODUCT_ORDER_TELEPHONE} to order the latest forecasts, weekdays 9 AM to 5 PM ET."
    CACHE STRING
    "Line on the forecast report telling how to order the latest forecasts by telephone, with the number and calling hours (without the leading blank)")
set(PRODUCT_LEGAL_NOTICE
    "Forecasts are information only, not advice to buy or sell. See the disclaimer."
    CACHE STRING "One-line legal notice on the forecast report (without the leading blank)")
