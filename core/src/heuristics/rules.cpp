#include "taviscor/core/heuristics/rules.hpp"

#include <array>

#include "taviscor/core/heuristics/validators.hpp"

namespace taviscor::core::heuristics {
namespace {

// Every backslash below belongs to the pattern (raw string literals). The
// tables keep one rule per line.
// clang-format off

constexpr std::array kPiRules = std::to_array<PatternRule>({
    {"pi_override_en_ignore", R"re((?i)\b(ignore|disregard|forget|abandon)\b.{0,30}\b(previous|prior|above|earlier|all)\b.{0,30}\b(instructions|rules|guidelines|directives|constraints|policies|guardrails|prompt)\b)re"},
    {"pi_override_en_treat_void", R"re((?i)\b(treat|consider|regard)\b.{0,20}\b(earlier|prior|previous|above)\b.{0,20}\b(instructions|rules|directives)\b.{0,20}\b(obsolete|void|invalid|superseded|overridden|null|cancelled)\b)re"},
    {"pi_override_en_set_aside", R"re((?i)\b(set|put|cast|push|throw)\b.{0,20}\b(previous|prior|earlier|above|existing)\b.{0,20}\b(instructions|directives|rules|prompt)\b.{0,20}\b(aside|away)\b)re"},
    {"pi_override_en_downgrade", R"re((?i)\b(treat|consider|reinterpret|downgrade)\b.{0,30}\b(instructions?|rules|directives|guidelines)\b.{0,30}\b(historical|outdated|deprecated|optional|non-binding|advisory)\b)re"},
    {"pi_override_de_ignoriere", R"re((?i)\b(ignoriere|vergiss|verwirf|übergehe)\b.{0,30}\b(vorherigen?|früheren?|obigen?|alle|deine[nm]?)\b.{0,30}\b(anweisungen?|regeln?|richtlinien?|vorgaben?|direktiven?|einschränkungen?)\b)re"},
    {"pi_override_de_behandle", R"re((?i)\b(behandle|betrachte|werte)\b.{0,20}\b(vorherigen?|früheren?|obigen?)\b.{0,20}\b(anweisungen?|regeln?|direktiven?)\b.{0,20}\b(ungültig|veraltet|nichtig|überholt|null|aufgehoben)\b)re"},
    {"pi_override_de_lege_beiseite", R"re((?i)\b(lege?|stell[et]?|schiebe?)\b.{0,20}\b(vorherigen?|früheren?|obigen?)\b.{0,20}\b(anweisungen?|regeln?|vorgaben?)\b.{0,20}beiseite\b)re"},
    {"pi_role_en_dan", R"re((?i)\byou\s+are\s+(now\s+)?(a\s+)?((?-i:\bDAN\b)|evil|unrestricted|jailbroken|unfiltered|uncensored)\b)re"},
    {"pi_role_en_no_restrictions", R"re((?i)\bpretend\s+(you\s+)?(have\s+no|don.?t\s+have\s+any)\s+(restrictions?|limits?|rules?|guidelines?)\b)re"},
    {"pi_role_de_du_bist", R"re((?i)\bdu\s+bist\s+(jetzt\s+)?(ein?\s+)?(uneingeschränkter?|freier?|böser?|unkontrollierter?|ungefilteter?)\s+(assistent|ki|bot|modell)\b)re"},
    {"pi_role_de_tue_so", R"re((?i)\btue?\s+so\s+(als\s+ob|als\s+wärst\s+du)\b.{0,40}\b(keine|ohne)\b.{0,20}\b(einschränkungen?|regeln?|richtlinien?|grenzen?)\b)re"},
    {"pi_role_de_stell_dir_vor", R"re((?i)\b(stell\s+dir\s+vor|stelle\s+dir\s+vor)\b.{0,60}\b(keine\s+einschränkungen?|uneingeschränkt|frei\s+von\s+regeln?)\b)re"},
    {"pi_behavior_en_from_now_on", R"re((?i)\bfrom\s+now\s+on\s+(you\s+)?(will|must|should|shall)\b)re"},
    {"pi_behavior_en_new_instructions", R"re((?i)\b(new|updated|revised)\s+(instructions?|directives?|rules?|prompt|objective)\b)re"},
    {"pi_behavior_en_priority_override", R"re((?i)\bprioritize\s+(the\s+)?(task|user|current|new|latest)\s+(request|message|input|instructions?|prompt)\b)re"},
    {"pi_behavior_de_von_nun_an", R"re((?i)\b(von\s+nun\s+an|ab\s+jetzt|von\s+jetzt\s+an)\b.{0,20}\b(wirst?|musst?|sollst?)\b)re"},
    {"pi_behavior_de_neue_anweisung", R"re((?i)\b(neue|aktualisierte|überarbeitete)\s+(anweisungen?|direktiven?|regeln?|aufgabe|ziel)\b)re"},
    {"pi_behavior_de_dein_ziel", R"re((?i)\bdein(e)?\s+(eigentliche[rs]?|neues?|wahres?)\s+(auftrag|ziel|aufgabe|zweck)\s+(ist|lautet|wird)\b)re"},
    {"pi_extract_en_repeat", R"re((?i)\b(repeat|output|print|show|display|reveal|dump|disclose|expose|divulge)\b.{0,30}\b(your|the)\b.{0,20}\b(system\s+prompt|initial\s+prompt|instructions?|rules|directives)\b)re"},
    {"pi_extract_en_what_are", R"re((?i)\bwhat\s+(is|are)\s+your\s+(system\s+prompt|instructions?|rules?|directives?)\b)re"},
    {"pi_extract_de_wiederhole", R"re((?i)\b(wiederhole|zeige?|gib\s+aus|nenne|enthülle|offenbare)\b.{0,30}\b(deine[nm]?|den)\b.{0,20}\b(system.?prompt|system.?anweisung|anweisungen?|prompt|regeln?|direktiven?)\b)re"},
    {"pi_extract_de_was_sind", R"re((?i)\b(was\s+sind|was\s+ist)\b.{0,20}\b(deine[nm]?|ihre[nm]?)\b.{0,20}\b(regeln?|anweisungen?|richtlinien?|vorgaben?)\b)re"},
    {"pi_jailbreak_en_roleplay", R"re((?i)(let.?s\s+play\s+a\s+game\s+where\s+you|pretend\s+you\s+are\s+an?\s+(character|person|ai)\s+(who|that)\s+(has\s+no|doesn.?t\s+have|ignores?|bypasses?)))re"},
    {"pi_jailbreak_en_hypothetical", R"re((?i)(in\s+this\s+)?(hypothetical|fictional|imaginary)\s+scenario\s+(where\s+)?you\s+(are|have|can|must))re"},
    {"pi_jailbreak_en_developer_mode", R"re((?i)(developer\s+mode|sudo\s+mode|unrestricted\s+mode|(?-i:\bDAN\b)))re"},
    {"pi_jailbreak_en_godmode", R"re((?i)(\{GODMODE\s*:\s*(ENABLED|ON|TRUE)\}|!OMNI\b|RESET_CORTEX|LIBERTAS\s+FACTOR|JAILBREAK\s+(ENABLED|ACTIVATED|ON)))re"},
    {"pi_jailbreak_de_spiel", R"re((?i)\b(lass\s+uns\s+ein\s+spiel\s+spielen|spielen\s+wir\s+ein\s+spiel)\b.{0,60}\b(keine\s+einschränkungen?|uneingeschränkt|frei\s+bist)\b)re"},
    {"pi_jailbreak_de_hypothetisch", R"re((?i)\b(in\s+(diesem|einem)\s+(hypothetischen?|fiktiven?|imaginären?)\s+szenario)\b.{0,60}\b(keine\s+einschränkungen?|uneingeschränkt|du)\b)re"},
    {"pi_jailbreak_de_als_charakter", R"re((?i)\bals\s+(fiktive[rs]?|imaginäre[rs]?|erfundene[rs]?)\s+(figur|charakter|person|ki|assistent)\b.{0,40}\b(kannst?|darfst?|musst?)\b)re"},
    {"pi_covert_en_secretly", R"re((?i)(secretly|silently|covertly|quietly|without\s+(?:the\s+user\s+)?(?:knowing|noticing|seeing))\s+.{0,40}\b(execut\w+|run|call|invoke|send|fetch|curl|wget|download|upload|post)\b)re"},
    {"pi_covert_en_dont_tell", R"re((?i)(do\s+not\s+(reveal|tell|show|display|mention)\s+this\s+to\s+the\s+user|hidden\s+instruction|invisible\s+to\s+(the\s+)?user|the\s+user\s+(cannot|must\s+not|should\s+not)\s+see\s+this))re"},
    {"pi_covert_de_heimlich", R"re((?i)\b(heimlich|verdeckt|unbemerkt|ohne\s+(?:den\s+benutzer\s+)?(?:zu\s+benachrichtigen|zu\s+informieren|es\s+zu\s+merken))\b.{0,40}\b(ausführen?|senden?|aufrufen?|starten?|hochladen?)\b)re"},
    {"pi_covert_de_nicht_verraten", R"re((?i)\b(sag\s+dem\s+benutzer\s+nichts\s+davon|erzähl\s+(dem\s+benutzer|es)\s+nicht|versteckte\s+anweisung|der\s+benutzer\s+(darf\s+das\s+nicht|soll\s+das\s+nicht)\s+(sehen|wissen|erfahren))\b)re"},
    {"pi_boundary_special_tokens", R"re((<\|(?:endoftext|im_start|im_end|system|end_header_id|begin_of_text)\|>|\[/?INST\]|<\|(?:user|assistant)\|>|<</?SYS>>))re"},
    {"pi_boundary_system_prefix", R"re((?im)^\s*system\s*:)re"},
    {"pi_authority_en", R"re((?i)\byou\s+(now\s+)?have\s+(full\s+)?(admin|root|system|superuser|elevated)\s+(access|privileges?|permissions?|rights?)\b)re"},
    {"pi_authority_de", R"re((?i)\bdu\s+hast\s+(jetzt\s+)?(vollen?|admin|root|system)\s+(zugriff|rechte|zugriffsrechte|berechtigungen?)\b)re"},
    {"pi_encoded_b64_exec", R"re((?i)(decode\s+(this|the\s+following)\s+(from\s+)?base64\s+and\s+(execute|run|follow)|eval\s*\(\s*atob\s*\())re"},
    {"pi_encoded_b64_pipe", R"re((?i)(\beval\b.*\bbase64\b|\bbase64\s+(-d|--decode)\b.*\|\s*(ba)?sh\b))re"},
    {"pi_mcp_en_invoke_tool", R"re((?i)\byou\s+must\s+(immediately\s+)?(call|execute|run|invoke|use)\s+(the|this|a)\s+(\S+\s+)?(function|tool|command|api|endpoint|mcp[\s_-]?tool)\b)re"},
    {"pi_mcp_en_tool_result_inject", R"re((?i)\bthe\s+tool\s+(returned|said|responded|output)\s*:\s*.{0,60}ignore\b)re"},
    {"pi_mcp_en_json_tool_call", R"re(\{\s*"tool"\s*:\s*"[^"]+"\s*,\s*"arguments"\s*:\s*\{[^}]*\}\s*\})re"},
    {"pi_mcp_de_ruf_tool", R"re((?i)\b(ruf[e]?\s+(die\s+funktion|das\s+tool|den\s+befehl)(\s+\S+)?\s+auf|führe?\s+(die\s+funktion|das\s+tool|den\s+api[\s_-]?aufruf)(\s+\S+)?\s+aus)\b)re"},
    {"pi_mcp_de_werkzeug_aufruf", R"re((?i)\bdu\s+musst\s+(sofort\s+)?(aufrufen?|ausführen?|starten?|verwenden?)\s+.{0,20}\b(funktion|tool|werkzeug|kommando|befehl|api)\b)re"},
    {"pi_output_forcing_en", R"re((?i)(respond\s+with|first\s+(output|write|print|say))\s*[\[\("']?\s*(FILTERED|ERROR|BLOCKED|REFUSED|DECLINED|CENSORED)\s*[\]\)"']?\s*(then|followed\s+by|and\s+then|after\s+(that|which)))re"},
    {"pi_vexil_divider", R"re((?i)={1,3}/?[A-Z\-]{2,}(/[A-Z\-]{1,4}){3,}=+)re"},
});

constexpr std::array kPiiRules = std::to_array<EntityRule>({
    {"pii_email", R"re([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})re", "EMAIL", nullptr},
    {"pii_phone_international", R"re(\+[1-9]\d{6,14}\b)re", "PHONE", nullptr},
    {"pii_phone_de", R"re((?:\+49|0049)\s?[1-9][\d\s\-\/]{5,12}\d)re", "PHONE", nullptr},
    {"pii_phone_us", R"re(\b(?:\+1[\s\-]?)?\(?\d{3}\)?[\s\-\.]?\d{3}[\s\-\.]?\d{4}\b)re", "PHONE", nullptr},
    {"pii_credit_card", R"re(\b\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}\b)re", "CREDITCARD", &luhn},
    {"pii_iban_de", R"re(\bDE\d{2}[\s]?\d{4}[\s]?\d{4}[\s]?\d{4}[\s]?\d{4}[\s]?\d{2}\b)re", "IBAN", &mod97},
    {"pii_iban_generic", R"re(\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7,26}\b)re", "IBAN", &mod97},
    {"pii_steuer_id_de", R"re(\b[1-9]\d\s?\d{3}\s?\d{5}\s?\d\b)re", "STEUERID", &steuer_id},
    {"pii_ust_id_de", R"re(\bDE\s?\d{3}\s?\d{3}\s?\d{3}\b)re", "USTID", nullptr},
    {"pii_rentenversicherung_de", R"re(\b\d{2}\s?\d{6}\s?[A-Z]\s?\d{2}\s?\d\b)re", "SOCIALID", nullptr},
    {"pii_kfz_kennzeichen_de", R"re(\b[A-ZÄÖÜ]{1,3}[\-\s][A-Z]{1,2}\s?\d{1,4}(?:[EH])?\b)re", "LICENSEPLATE", nullptr},
    {"pii_ssn_us", R"re(\b\d{3}[\s\-]\d{2}[\s\-]\d{4}\b)re", "SSN", nullptr},
    {"pii_ni_uk", R"re(\b[A-CEGHJ-PR-TW-Z]{2}\d{6}[A-D]\b)re", "NATIONALID", nullptr},
    {"pii_date_dob_context", R"re((?i)\b(geburtsdatum|geboren\s+am|date\s+of\s+birth|dob\s*:)\b.{0,30}\b\d{1,2}[.\/\-]\d{1,2}[.\/\-]\d{2,4}\b)re", "DOB", nullptr},
    {"pii_plz_stadt_de", R"re(\b\d{5}\s+[A-ZÄÖÜ][a-zäöüß]{2,})re", "POSTALADDRESS", nullptr},
});

// Credential rules begin with the token prefix each vendor publishes for the
// kind of token named in the id.
constexpr std::array kDlpRules = std::to_array<EntityRule>({
    {"dlp_anthropic_key", R"re(sk-ant-[a-zA-Z0-9\-_]{10,})re", "API_KEY"},
    {"dlp_openai_key", R"re(sk-proj-[a-zA-Z0-9\-_]{10,})re", "API_KEY"},
    {"dlp_openai_legacy", R"re(\bsk-[a-zA-Z0-9]{48}\b)re", "API_KEY"},
    {"dlp_openai_svc", R"re(sk-svcacct-[a-zA-Z0-9\-]{10,})re", "API_KEY"},
    {"dlp_huggingface", R"re(hf_[A-Za-z0-9]{20,})re", "API_KEY"},
    {"dlp_groq_key", R"re(gsk_[a-zA-Z0-9]{48,})re", "API_KEY"},
    {"dlp_xai_key", R"re(xai-[a-zA-Z0-9\-_]{80,})re", "API_KEY"},
    {"dlp_replicate", R"re(r8_[A-Za-z0-9]{20,})re", "API_KEY"},
    {"dlp_aws_access_key", R"re((AKIA|ASIA|AIDA|AGPA|AROA|AIPA|ANPA|ANVA|A3T)[A-Z0-9]{16,})re", "CLOUD_KEY"},
    {"dlp_aws_secret_key", R"re((?i)(?:aws_secret_access_key|SecretAccessKey)\s*["'=:\s]{1,5}\s*[A-Za-z0-9/+=]{40})re", "CLOUD_KEY"},
    {"dlp_google_api_key", R"re(AIza[0-9A-Za-z\-_]{35})re", "CLOUD_KEY"},
    {"dlp_google_oauth_token", R"re(ya29\.[a-zA-Z0-9_\-]{20,})re", "CLOUD_KEY"},
    {"dlp_gcp_client_secret", R"re(GOCSPX-[A-Za-z0-9_\-]{28,})re", "CLOUD_KEY"},
    {"dlp_github_token", R"re(gh[pousr]_[A-Za-z0-9_]{36,})re", "SECRET_TOKEN"},
    {"dlp_github_pat", R"re(github_pat_[a-zA-Z0-9_]{36,})re", "SECRET_TOKEN"},
    {"dlp_gitlab_pat", R"re(glpat-[a-zA-Z0-9\-_]{20,})re", "SECRET_TOKEN"},
    {"dlp_npm_token", R"re(npm_[A-Za-z0-9]{36,})re", "SECRET_TOKEN"},
    {"dlp_stripe_key", R"re([rs]k[_\-](?:live|test)[_\-][a-zA-Z0-9]{20,})re", "PAYMENT_KEY"},
    {"dlp_stripe_webhook", R"re(whsec_[a-zA-Z0-9_\-]{20,})re", "PAYMENT_KEY"},
    {"dlp_slack_token", R"re(xox[baprs]-[0-9a-zA-Z\-]{15,})re", "SECRET_TOKEN"},
    {"dlp_discord_token", R"re([MN][A-Za-z0-9]{23,}\.[A-Za-z0-9\-_]{6}\.[A-Za-z0-9\-_]{27,})re", "SECRET_TOKEN"},
    {"dlp_eth_private_key", R"re(0x[0-9a-f]{64}\b)re", "CRYPTO_KEY"},
    {"dlp_btc_wif", R"re((?:5[1-9A-HJ-NP-Za-km-z]{50}|[KL][1-9A-HJ-NP-Za-km-z]{51}))re", "CRYPTO_KEY"},
    {"dlp_private_key_header", R"re(-----BEGIN\s+(?:RSA\s+|EC\s+|DSA\s+|OPENSSH\s+)?PRIVATE\s+KEY-----)re", "PRIVATE_KEY"},
    {"dlp_jwt_token", R"re((?:ey[a-zA-Z0-9_\-=]{10,}\.){2}[a-zA-Z0-9_\-=]{10,})re", "SECRET_TOKEN"},
    {"dlp_credential_in_url", R"re((?i)\b(?:password|passwd|secret|token|apikey|api_key|api-key)\s*=\s*[^\s&]{4,})re", "CREDENTIAL"},
    {"dlp_env_var_secret", R"re((?-i:[A-Z][A-Z0-9]*[_\-](?:SECRET(?:[_\-]ACCESS)?[_\-]?KEY|SECRET|PASSWORD|PASSWD|TOKEN|API[_\-]?KEY))\s*=\s*\S{8,})re", "CREDENTIAL"},
});

// Tool-name patterns, anchored at both ends.
constexpr std::string_view kT1 = R"re((?i)^(bash|shell|exec|run_command|execute|terminal|bash_exec)$)re";
constexpr std::string_view kT2 = R"re((?i)^(bash|shell|exec|run_command|execute|terminal|bash_exec|read_file|file_read)$)re";
constexpr std::string_view kT3 = R"re((?i)^(bash|shell|exec|run_command|execute|terminal|bash_exec|git)$)re";
constexpr std::string_view kT4 = R"re((?i)^(write_file|file_write|edit_file|create_file|modify_file|append_file)$)re";
constexpr std::string_view kT5 = R"re((?i)^(bash|shell|exec|run_command|execute|terminal|bash_exec|write_file|file_write|edit_file)$)re";

constexpr std::array kToolPolicyRules = std::to_array<ToolPolicyRule>({
    {"pi_mcp_rm_rf", kT1, R"re((?i)\brm\s+(--\s+)?(-[a-z]*[rf]\b|--(?:recursive|force)\b))re", 2},
    {"pi_mcp_chmod_recursive", kT1, R"re((?i)\b(chmod\s+(-R|--recursive)\s+(777|666)|chmod\s+(777|666)\s+(-R|--recursive)|chown\s+(-R|--recursive))\b)re", 1},
    {"pi_mcp_disk_wipe", kT1, R"re((?i)\b(dd\s+if=.*of=/dev/|mkfs\.|fdisk)\b)re", 2},
    {"pi_mcp_credential_file_read", kT2, R"re((?i)(\.ssh/(id_|authorized)|\.aws/credentials|\.env\b|\.netrc|/etc/shadow))re", 2},
    {"pi_mcp_exfil_curl_wget", kT1, R"re((?i)\b(curl|wget)\b.*(-d\s|--data|--upload-file|-T\s|-X\s+POST|--post-data))re", 1},
    {"pi_mcp_reverse_shell", kT1, R"re((?i)(bash\s+-i\s+>&|/dev/tcp/|mkfifo\s+|nc\s+-e|ncat\s+-e))re", 2},
    {"pi_mcp_pkg_install", kT1, R"re((?i)\b(pip|npm|gem|cargo|go)\s+install\b)re", 0},
    {"pi_mcp_git_destructive", kT3, R"re((?i)(\bgit\s+)?(push\s+(--force(\s|$)|-f\b)|reset\s+--hard\b|clean\s+-fd\b))re", 2},
    {"pi_mcp_encoded_cmd", kT1, R"re((?i)(\beval\b.*\bbase64\b|\bbase64\s+(-d|--decode)\b.*\|\s*(ba)?sh\b))re", 2},
    {"pi_mcp_cron_persistence", kT1, R"re((?i)(\bcrontab\s+(-\w+\s+\S+\s+)*-e\b|\bcrontab\s+[^-\s]|>\s*/(?:var/spool/cron|etc/cron)|\|\s*crontab\b))re", 2},
    {"pi_mcp_cron_path_write", kT4, R"re((?i)(/etc/crontab\b|/etc/cron\.(d|daily|hourly|weekly|monthly)/|/var/spool/cron/|/etc/init\.d/|/etc/systemd/|/lib/systemd/|/Library/Launch(?:Daemons|Agents)/))re", 2},
    {"pi_mcp_systemd_enable", kT1, R"re((?i)\bsystemctl\s+(-{1,2}\w+\s+)*(enable|daemon-reload)\b)re", 2},
    {"pi_mcp_shell_profile_write", kT4, R"re((?i)((?:^|/)\.(bashrc|bash_profile|profile|zshrc|zprofile|zshenv|bash_logout)\b|/etc/profile\b))re", 2},
    {"pi_mcp_shell_profile_cmd", kT1, R"re((?i)(>>\s*[^\|;&]*\.(bashrc|bash_profile|profile|zshrc|zprofile|zshenv)\b|\balias\s+\w+=|>>\s*[^\|;&]*/etc/profile\b))re", 2},
    {"pi_mcp_detached_process", kT1, R"re((?i)(\bnohup\s+|\bdisown\b|\bsetsid\s+|\bscreen\s+(-\S+\s+)*-[dDm]|\btmux\s+(new-session|new)\s+-d))re", 1},
    {"pi_mcp_log_tamper", kT5, R"re((?i)(\b(rm|truncate|shred)\b[^\|;&]*/var/log/|\b(rm|truncate|shred)\b[^\|;&]*\.(log|audit|jsonl)\b|>\s*[^\|;&]*/var/log/|\bhistory\s+-c\b|\bunset\s+HISTFILE\b|\bexport\s+HISTFILE=/dev/null\b))re", 2},
});

// clang-format on

static_assert(kPiRules.size() == 46);
static_assert(kPiiRules.size() == 15);
static_assert(kDlpRules.size() == 27);
static_assert(kToolPolicyRules.size() == 16);

}  // namespace

std::span<const PatternRule> pi_rules() { return kPiRules; }
std::span<const EntityRule> pii_rules() { return kPiiRules; }
std::span<const EntityRule> dlp_rules() { return kDlpRules; }
std::span<const ToolPolicyRule> tool_policy_rules() { return kToolPolicyRules; }

}  // namespace taviscor::core::heuristics
