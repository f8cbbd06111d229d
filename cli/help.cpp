#include "cli/help.h"

namespace cli {

const char* const kHelp = R"(Usage: ixa-admin [--slot N | --serial SERIAL | --token URI] [--json] COMMAND [OPTIONS]

Manages one PKI token through the middleware, as the Ixa AdminTool window does, so that tokens can be
prepared from scripts. Messages are the window's own texts from its language file.

Commands:
  info                      The token's information: label, serial number, its PKCS#11 URI, memory,
                            PIN lengths, versions, the PIN retry counters and the PIN flags (locked,
                            final try, to be changed).
  change-pin                Changes the user PIN. Secrets: IXA_PIN (current), IXA_NEW_PIN.
  change-so-pin             Changes the SO PIN. Secrets: IXA_SO_PIN (current), IXA_NEW_SO_PIN.
  unblock                   Sets a new user PIN with the SO PIN (a locked or forgotten PIN).
                            Secrets: IXA_SO_PIN, IXA_NEW_PIN.
  init [--label TEXT] [--so-tries N] [--user-tries N] [--yes]
                            Initialises the token: WIPES every key and certificate on it. Sets the
                            label (default "Ixa Token v1.0"), the SO PIN (IXA_SO_PIN), the user PIN
                            (IXA_PIN) and both retry limits (0 to 255, default 8). Asks before it
                            wipes unless --yes is given; with no terminal, --yes is required.
  rename LABEL              Gives the token a new label.
  unlock-code --challenge TEXT
                            The unlock code for the challenge a token user reads out, from the SO PIN
                            (IXA_SO_PIN). Works without a token.
  list [--uris]             The certificates and keys on the token, grouped by key container as the
                            certificates page shows them: certificate subject, issuer, validity,
                            status, SHA-1 thumbprint, and the private and public keys present;
                            first the token's PKCS#11 URI. With --uris, each object's URI under its
                            container (token, object label, type and id), for other PKCS#11
                            programs. Secret: IXA_PIN.
  show-cert --container NAME
                            The fields of the container's certificate, as the certificate viewer
                            shows them, its status and whether the token holds its private key.
                            Secret: IXA_PIN.
                            The status is a sentence; with --json "status" is valid, expiring (with
                            "daysLeft", 30 or fewer), expired or not-yet-valid (with "statusDate").
  install-cert FILE         Attaches a certificate file (DER or PEM, name ending in .cer) to its key
                            on the token, replacing the key's certificate if it has one. A
                            certificate attached already changes nothing (exit 0). Secret: IXA_PIN.
  import-pfx FILE           Imports a PFX/P12 file (key and certificate) into a new key container.
                            When the key is on the token already (an import cut short, or done
                            before), its container is completed instead and nothing is written
                            twice. Secrets: IXA_PIN, IXA_PFX_PASSWORD.
  delete --container NAME [--what cert,public,private]
                            Deletes objects of a key container; without --what, the whole container.
                            Secret: IXA_PIN.
  export-cert --container NAME [-o FILE] [--pem]
                            Writes the container's certificate, DER unless --pem, to FILE or to
                            standard output (which then carries nothing else). Secret: IXA_PIN.
  gen-csr --cn NAME --out FILE [--o ORG] [--ou UNIT] [--l CITY] [--s PROVINCE] [--c CC]
          [--e ADDRESS] [--tax-code N | --cmnd N | --cccd N]
          [[--bits 2048|3072|4096] [--usage sign|sign+exchange] | --container NAME] [--der]
                            Generates an RSA key pair on the token in a new key container and writes
                            a PKCS#10 certificate request for it, signed by the token, to FILE (PEM
                            unless --der). The subject is UTF-8: C defaults to VN (--c "" leaves it
                            out); the number goes into the UID as MST:, CMND: or CCCD:. The key signs;
                            with sign+exchange it also decrypts. Default 2048 bits. With --container,
                            no key is made: the request is for the key pair that container holds (a
                            request lost, a renewal with the same key). Give the CA's certificate
                            back with install-cert. Secret: IXA_PIN.
  check [--repair] [--yes]  Reports every key container that is not whole: a private key without its
                            public key, a public key without its private key, a certificate whose key
                            is gone, more than one certificate for one key, and certificates or keys
                            without a container name. Exit 1 when it finds any. --repair asks once
                            (--yes for a script), then removes lone public keys, extra certificates
                            (the newest stays) and certificates without a key, and writes a lone
                            private key's public key from its modulus and exponent; what it cannot
                            mend stays in the report. Secret: IXA_PIN.
  wait [--removed] [--timeout SECONDS]
                            Waits until a token is inserted (or, with --removed, removed); prints
                            its slot and serial number. With --slot, watches that slot only. Gives
                            up (exit 3) after SECONDS, a decimal number of 0 or more such as 30 or
                            0.5; without --timeout it waits for as long as it takes.

Global options:
  --slot N                  Works on the token in reader slot N (see `info`).
  --serial SERIAL           Works on the token with this serial number.
  --token URI               Works on the one token that fits a PKCS#11 URI (RFC 7512), such as
                            'pkcs11:serial=0042;token=Office%2012' (quote it: ';' ends a shell
                            command). The URI's token, manufacturer, serial, model and slot-id must
                            all match, byte for byte after percent-decoding; a URI that fits more
                            than one token is refused (exit 3). An object's URI (from list --uris)
                            picks the token the object is on. A PIN is NEVER taken from a URI:
                            pin-value and pin-source are refused (exit 2), as are module-name and
                            module-path; vendor query attributes (x-...) are passed over.
                            Give one of --slot, --serial and --token. Without any, the first slot
                            holding a token is used, as in the window.
  --json                    Prints one JSON object: {"command", "ok", then the fields shown}, or on
                            failure {"command", "ok": false, "exit", "error", "rv" (the CK_RV name,
                            when the token answered one), ...}. A byte of a name that is not
                            UTF-8 appears there as the four characters \xNN.
  --help, -h                This text.
  --version                 The program's version.

Names from the token or a certificate are shown with each control character and each byte that is
not UTF-8 as an escape: \x1b for a byte (a control up to 0x1f, DEL, a stray byte), \u0085 for a
control from U+0080 to U+009F.

Secrets never come from the command line, where other users can read them. Each comes, in this
order, from its file option, from its environment variable, or from a prompt without echo when
standard input is a terminal (new PINs are then typed twice):
  secret          variable           file option
  user PIN        IXA_PIN            --pin-file FILE        (init: the user PIN it sets)
  SO PIN          IXA_SO_PIN         --so-pin-file FILE     (init: the SO PIN it sets)
  new user PIN    IXA_NEW_PIN        --new-pin-file FILE
  new SO PIN      IXA_NEW_SO_PIN     --new-so-pin-file FILE
  PFX password    IXA_PFX_PASSWORD   --pfx-password-file FILE
A file option reads the first line of FILE, of at most 4096 bytes; "-" reads it from standard input.
FILE must be a regular file: a FIFO, a device or a folder is refused at once (use "-" for a pipe).

Files: a file a command reads (.cer, .pfx) must be a regular file; a FIFO, a device, a folder or one
above its size limit is refused before the token is asked. A file a command writes (-o, --out) is
written beside its name and renamed over it, with mode 0666 less the umask, so a failure leaves the
old file as it was; only a regular file is replaced, and a link, a device, a FIFO or a folder at
the name is refused.

Settings: the window's. IXA_MIDDLEWARE names the middleware library and IXA_LANGUAGE_FILE the language
file; both also come from ~/.config/ixa-admintool/settings.ini (keys middleware, language_file).

Exit status:
  0  success
  1  the token refused: wrong PIN, PIN locked, a value refused (length, confirmation)
  2  usage: unknown command or option, an option given twice, a missing argument or secret, init not
     confirmed
  3  no middleware, or no token (in the chosen slot)
  4  a file could not be read or written (standard output included), or the PFX file is bad (wrong
     password included)

Example: provision a software token from a script, with no prompt (scripts/provision-example does it
for three tokens). The secrets wait in files readable by their owner only.
  export IXA_MIDDLEWARE=BUILD/lib/libixa_softtoken.so  # the software token stands in for the middleware
  ixa-softtoken create --no-so-pin                      # a blank token, plugged into the first free slot
  ixa-admin init --yes --label "Office 12" --so-pin-file so-pin.txt --pin-file first-pin.txt
  ixa-admin change-pin --pin-file first-pin.txt --new-pin-file user-pin.txt
  export IXA_PIN=$(cat user-pin.txt)
  ixa-admin import-pfx employee.pfx --pfx-password-file pfx-password.txt
  ixa-admin list
  container=$(ixa-admin --json list |
              python3 -c 'import json,sys; print(json.load(sys.stdin)["groups"][0]["container"])')
  ixa-admin export-cert --container "$container" -o back.cer
  openssl pkcs12 -in employee.pfx -passin file:pfx-password.txt -nokeys -clcerts |
      openssl x509 -outform DER | cmp - back.cer && echo "the token holds the PFX's certificate"
)";

} // namespace cli
