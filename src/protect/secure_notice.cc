#include "protect/secure_notice.h"

#include "base/time.h"
#include "protect/secure_link.h"
#include "protect/secure_message.h"

namespace corvane::protect {
namespace {

constexpr const char* kEnglishMonths[12] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
constexpr const char* kDutchMonths[12] = {"januari", "februari", "maart",     "april",
                                          "mei",     "juni",     "juli",      "augustus",
                                          "september", "oktober", "november", "december"};

}  // namespace

std::string SecureNotice(std::string_view display, std::string_view address,
                         std::string_view link, int64_t expires_nano, bool pass) {
  const std::string who = display.empty()
                              ? std::string(address)
                              : std::string(display) + " (" + std::string(address) + ")";
  const std::string name = display.empty() ? std::string(address) : std::string(display);
  const std::string host = LinkHost(link);

  int64_t days = expires_nano / kNanosPerDay;
  if (expires_nano % kNanosPerDay < 0) --days;
  int64_t year = 0;
  unsigned month = 1, day = 1;
  CivilFromDays(days, year, month, day);
  const std::string date_en =
      std::to_string(day) + " " + kEnglishMonths[month - 1] + " " + std::to_string(year);
  const std::string date_nl =
      std::to_string(day) + " " + kDutchMonths[month - 1] + " " + std::to_string(year);

  std::string out;
  out += who + " sent you a confidential message with Corvane.\n";
  out += "\n";
  out += "Open it here:\n";
  out += std::string(link) + "\n";
  out += "\n";
  out += "You confirm your e-mail address with a one-time code. You do not need an account or "
         "any software.\n";
  if (pass) out += "You also need the password " + name + " gives you separately.\n";
  out += "The link opens " + host + ". The message can be opened until " + date_en + ".\n";
  out += "\n";
  out += "\xE2\x80\x94\n";
  out += "\n";
  out += name +
         " heeft u een vertrouwelijk bericht gestuurd via Corvane. Open het via de link "
         "hierboven.\n";
  out += "U bevestigt uw e-mailadres met een eenmalige code. Een account of software is niet "
         "nodig.\n";
  if (pass) out += "U hebt ook het wachtwoord nodig dat " + name + " u apart geeft.\n";
  out += "De link opent " + host + ". Het bericht is te openen tot " + date_nl + ".\n";
  return out;
}

}  // namespace corvane::protect
