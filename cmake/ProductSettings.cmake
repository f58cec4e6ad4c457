# The product texts that each deliverable is built with. Every one is a cache variable, so a
# distributor sets it on the configure line, for example
#   cmake -S . -B build -DPRODUCT_SUPPORT_TELEPHONE="(800) 555-0100"
# Screen lines are built from them; each screen line must stay within 79 characters, which the
# screen tests check for the values in force.

# Whether every setting has its default value: the README's pictures of the screens show the
# defaults, and are checked only then.
set(PRODUCT_SETTINGS_ARE_DEFAULTS ON)
macro(product_setting name default description)
  set(${name} "${default}" CACHE STRING "${description}")
  if(NOT "${${name}}" STREQUAL "${default}")
    set(PRODUCT_SETTINGS_ARE_DEFAULTS OFF)
  endif()
endmacro()

product_setting(PRODUCT_PUBLISHER_NAME "Fieldfare Market Research, Inc." "Publisher's name")
product_setting(PRODUCT_PUBLISHER_STREET "410 Harbor View Drive, Suite 12"
    "Publisher's street address")
product_setting(PRODUCT_PUBLISHER_CITY "Portland, ME 04101"
    "Rest of the publisher's postal address: city, state and postal code")
product_setting(PRODUCT_BUSINESS_DAYS "Monday through Friday" "Publisher's business days")
product_setting(PRODUCT_BUSINESS_HOURS "9:00 AM to 5:00 PM Eastern Time"
    "Publisher's business hours on those days")
product_setting(PRODUCT_ORDER_TELEPHONE "(207) 555-0142"
    "Telephone number for orders and inquiries")
product_setting(PRODUCT_SUPPORT_TELEPHONE "(207) 555-0199"
    "Telephone number named in the error reports")
product_setting(PRODUCT_RIGHTS_HOLDER "Copyright (C) 2026 Fieldfare Market Research, Inc."
    "Rights notice: the holder line, followed on the screen by 'All rights reserved.'")
# The default follows the order telephone number given above.
product_setting(PRODUCT_ORDERING_LINE
    "Call ${PRODUCT_ORDER_TELEPHONE} to order the latest forecasts, weekdays 9 AM to 5 PM ET."
    "Line on the forecast report telling how to order the latest forecasts by telephone, with the number and calling hours (without the leading blank)")
product_setting(PRODUCT_LEGAL_NOTICE
    "Forecasts are information only, not advice to buy or sell. See the disclaimer."
    "One-line legal notice on the forecast report (without the leading blank)")
