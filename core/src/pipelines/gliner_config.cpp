/*
 * Supplies the built-in GLiNER settings, which GlinerPipeline::load uses wherever the model
 * configuration leaves a value out.
 */
#include "taviscor/core/gliner_config.hpp"

namespace taviscor::core {

// Each label pairs the prompt given to the model with the entity group reported for it. Several
// prompts may share a group: "account number" and "bank account" both report ACCOUNTNUM.
GlinerConfig default_gliner_config() {
  return GlinerConfig{
      .max_length = 384,
      .labels =
          {
              {"name", "PERSON"},
              {"first name", "GIVENNAME"},
              {"last name", "SURNAME"},
              {"dob", "DATEOFBIRTH"},
              {"age", "AGE"},
              {"gender", "GENDER"},
              {"email address", "EMAIL"},
              {"phone number", "TELEPHONENUM"},
              {"location address", "ADDRESS"},
              {"location street", "STREET"},
              {"location city", "CITY"},
              {"location state", "STATE"},
              {"location country", "COUNTRY"},
              {"location zip", "ZIPCODE"},
              {"account number", "ACCOUNTNUM"},
              {"bank account", "ACCOUNTNUM"},
              {"routing number", "ROUTINGNUM"},
              {"credit card", "CREDITCARDNUMBER"},
              {"credit card expiration", "CREDITCARDEXPIRATION"},
              {"cvv", "CVV"},
              {"passport number", "PASSPORTNUM"},
              {"tax number", "TAXNUM"},
              {"policy number", "POLICYNUM"},
          },
      .threshold = 0.4F,
      .token_level = true,
  };
}

// The settings are built on the first call, which the language makes safe across threads, and the
// returned reference stays valid until program exit.
const GlinerConfig& GLINER_DEFAULTS() {
  static const GlinerConfig defaults = default_gliner_config();
  return defaults;
}

}  // namespace taviscor::core
