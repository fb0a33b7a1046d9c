// The message tables of both drivers, English (language 1033) and German
// (language 1031). %1 is the source name, %2.. the entry's strings, %n a line
// break. The texts are the system's own: keep them exactly as they are.
#include <cstddef>
#include <span>

#include "platform/eventlog.h"

namespace portvane::eventlog {
namespace {

// clang-format off
const Message kVanelinkMessages[] = {
    {0x60040064, R"~(Disabling %2 as requested by the configuration data.)~",
     R"~(Port %2 wird nicht angemeldet, weil er als inaktiv konfiguriert ist.)~"},
    {0x60040065, R"~(The current configuration has no active connections. Starting the Portvane was aborted.)~",
     R"~(Die Konfigurationsdaten enthalten keine aktiven Verbindungen. Der Start der Portvane wird abgebrochen.)~"},
    {0x60040066, R"~(%2: An application program appears to have written all its data byte by byte. Due to enabled safety restrictions on the transmit buffer, all network traffic, too, was done one character at a time. %n Serial throughput is very poor under such conditions.)~",
     R"~(%2: Ein Anwendungsprogramm hat alle seine Sendedaten einzeln byteweise geschrieben. Wegen aktivierter Sicherheitsoptionen für den Sendepuffer wurden alle Zeichen auch einzeln an den Lanbox übertragen. %n So etwas ist schlecht für den Datendurchsatz auf der seriellen Schnittstelle.)~"},
    {0x60040067, R"~(%2: Successfully reconnected to the Lanbox.)~",
     R"~(%2: Die TCP-Verbindung zum Lanbox wurde wiederhergestellt.)~"},
    {0xa00400c8, R"~(Unable to create the symbolic link name for device %3, presumably because port %2 already exists.)~",
     R"~(Die Namensverknüpfung für Gerät %3 konnte nicht hergestellt werden, vermutlich weil Port %2 bereits existiert.)~"},
    {0xa00400ca, R"~(Unable to delete the device map entry for the symbolic link %2/%3.)~",
     R"~(Der DeviceMap-Eintrag für die Namensverknüpfung %2/%3 lässt sich nicht mehr entfernen.)~"},
    {0xa00400cc, R"~(%2: Lanboxes do not support handshake on DCD.)~",
     R"~(%2: Lanbox unterstützen kein DCD-Handshake.)~"},
    {0xa00400cd, R"~(%2: Lanboxes do not support "RTS indicates available transmit data" as a handshake mode.)~",
     R"~(%2: Der Handshake-Modus "RTS signalisiert Sendewunsch" ist mit Lanboxen nicht möglich.)~"},
    {0xa00400ce, R"~(%2: Lanboxes do not support "DSR indicates valid receive data" as a handshake mode.)~",
     R"~(%2: Der Handshake-Modus "DSR signalisiert gültige Empfangsdaten" ist mit Lanboxen nicht möglich.)~"},
    {0xa00400cf, R"~(Throwing away %3 byte of transmit data due to timeout while closing %2.)~",
     R"~(Beim Schließen von %2 wurden %3 Byte Sendedaten wegen Timeout weggeworfen.)~"},
    {0xa00400d0, R"~(Extended configuration data from "HKLM\Software\Orvane\Lanbox\%2" are being ignored, because a valid IP address for that port (i.e. one other than 0.0.0.0) has already been set via Control Panel.)~",
     R"~(Erweiterte Konfigurationsdaten aus "HKLM\Software\Orvane\Lanbox\%2" werden ignoriert, weil für diesen Port bereits per Systemsteuerung eine gültige (d. h. von 0.0.0.0 verschiedene) IP-Adresse vorgegeben ist.)~"},
    {0xa00400d1, R"~(%2: Several status packets from the Lanbox arrived at the same time, and all but the first were ignored. This shouldn't occur, but is usually harmless.)~",
     R"~(%2: Mehrere Statuspakete vom Lanbox sind gleichzeitig eingetroffen und wurden mit Ausnahme des ersten ignoriert. Das sollte nicht vorkommen, ist aber normalerweise harmlos.)~"},
    {0xe0040130, R"~(Out of memory while building the list of COM ports to create.)~",
     R"~(Speichermangel beim Zusammenstellen der Informationen über anzulegende COM-Ports.)~"},
    {0xe0040131, R"~(Failed to create %2.)~",
     R"~(Das Gerät %2 konnte nicht erzeugt werden.)~"},
    {0xe0040133, R"~(Failed to create a system thread for %2.)~",
     R"~(Erzeugung eines Systemthreads für %2 fehlgeschlagen.)~"},
    {0xe0040134, R"~(Failed to open %2 due to lack of memory.)~",
     R"~(%2 konnte aus Speichermangel nicht geöffnet werden.)~"},
    {0xe0040135, R"~(Failed to allocate network resources for %2.)~",
     R"~(Beschaffung der Netzwerkressourcen für %2 ist fehlgeschlagen.)~"},
    {0xe0040137, R"~(%2: Lanbox %3 is not responding.)~",
     R"~(%2: Lanbox %3 reagiert nicht.)~"},
    {0xe0040138, R"~(%2: A control link to the Lanbox was successfully established, but no data link.)~",
     R"~(%2: Steuerverbindung zum Lanbox konnte aufgebaut werden, aber keine Datenverbindung.)~"},
    {0xe0040139, R"~(%2: The Lanbox is not responding to status inquiries.)~",
     R"~(%2: Lanbox reagiert nicht auf Statusanfragen.)~"},
    {0xe004013b, R"~(%2: The data link to the Lanbox was unexpectedly terminated (error code %3).)~",
     R"~(%2: Die Datenverbindung zum Lanbox wurde unplanmäßig beendet (Fehlercode %3).)~"},
    {0xe004013c, R"~(%2: The control link to the Lanbox was unexpectedly terminated (error code %3).)~",
     R"~(%2: Die Steuerverbindung zum Lanbox wurde unplanmäßig beendet (Fehlercode %3).)~"},
    {0xe004013d, R"~(%2: The control link has not been responding for more than %3 seconds and has been terminated by the watchdog timer.)~",
     R"~(%2: Die Steuerverbindung zum Lanbox hat länger als %3 Sekunden nicht reagiert und wurde vom Watchdog-Timer beendet.)~"},
    {0xe004013e, R"~(%2: Failed to reconnect to the Lanbox due to lack of network resources.)~",
     R"~(%2: Wiederherstellen der TCP-Verbindung aus Mangel an Netzwerkressourcen fehlgeschlagen.)~"},
    {0xe004013f, R"~(Neither the protected (HKLM\System\...) nor the extended part (HKLM\Software\...) of the registry data for %2 specifies a valid target address.)~",
     R"~(Weder in den geschützten (HKLM\System\...) noch in den erweiterten Registry-Daten für %2 (HKLM\Software\...) ist eine gültige Zieladresse angegeben.)~"},
    {0xe0040140, R"~(Extended configuration data for %2 are present (in HKLM\Software\...) but have expired.)~",
     R"~(Die Gültigkeit der erweiterten Konfigurationsdaten für %2 (in HKLM\Software\...) ist abgelaufen.)~"},
    {0xe0040141, R"~(The registry value "HKLM\Software\Orvane\Lanbox\%2\Valid" can be read but not written. This is strange.)~",
     R"~(Der Registry-Wert "HKLM\Software\Orvane\Lanbox\%2\Valid" lässt sich lesen, aber nicht schreiben. Das sollte eigentlich nicht vorkommen.)~"},
    {0xe0040142, R"~(%2: A system password is required in order to connect to Lanbox %3. Please check your configuration data.)~",
     R"~(%2: Für die Verbindung mit Lanbox %3 ist ein Systempasswort erforderlich. Bitte überprüfen Sie Ihre Konfigurationsdaten.)~"},
    {0xe0040143, R"~(%2: The system password for this Lanbox, as supplied in the configuration data, is incorrect.)~",
     R"~(%2: Das in den Konfigurationsdaten eingetragene Systempasswort für diesen Lanbox stimmt nicht.)~"},
    {0xe0040144, R"~(The symbolic link %2/%3 could not be created, because write access to the Registry failed.)~",
     R"~(Wegen fehlendem Schreibzugriff auf die Registry konnte die Namensverknüpfung %2/%3 nicht hergestellt werden.)~"},
    {0xe0040145, R"~(The device map entry for %2/%3 has apparently been deleted from the Registry. This is not allowed! %n In case the port has also been renumbered in the meantime, you may possibly find that the driver now refuses to start again, until you reboot your computer.)~",
     R"~(Der DeviceMap-Eintrag für %2/%3 wurde anscheinend aus der Registry gelöscht. Das ist nicht erlaubt! %n Falls außerdem der Port zwischenzeitlich umnummeriert wurde, werden Sie jetzt möglicherweise feststellen, dass der Gerätetreiber sich nicht mehr neu starten lässt, bis Sie Windows beenden und neu starten.)~"},
    {0xe0040146, R"~(%2: Lanbox %3 has not accepted a network connection.)~",
     R"~(%2: Lanbox %3 hat keine Netzwerkverbindung akzeptiert.)~"},
    {0xe0040147, R"~(Name resolution failed, because this computer's network configuration does not specify a DNS server.)~",
     R"~(Namensauflösung ist fehlgeschlagen, weil in der Netzwerkkonfiguration dieses Rechners kein DNS-Server angegeben ist.)~"},
    {0xe0040148, R"~(Name resolution by DNS failed due to an unexpected TDI error (%2).)~",
     R"~(Bei der Namensauflösung per DNS ist ein unerwarteter TDI-Fehler aufgetreten (%2).)~"},
    {0xe0040149, R"~(Name resolution failed. None of the DNS servers in the system configuration (%2 altogether) gave a reply.)~",
     R"~(Namensauflösung fehlgeschlagen. Keiner der DNS-Server in der Systemkonfiguration (%2 insgesamt) hat geantwortet.)~"},
    {0xe004014a, R"~(DNS query was refused by server %2, error code is %3.)~",
     R"~(DNS-Anfrage wurde von Server %2 mit Fehlercode %3 abgewiesen.)~"},
    {0xe004014b, R"~(%2: "%4" is not a valid host name.)~",
     R"~(%2: "%4" ist kein gültiger Hostname.)~"},
    {0xe004014c, R"~(%2: Name resolution failed.)~",
     R"~(%2: Namensauflösung fehlgeschlagen.)~"},
    {0xe004014d, R"~(Connection failed. No available local TCP port could be found after %3 attempts.)~",
     R"~(Verbindungsaufbau fehlgeschlagen. Kein verfügbarer lokaler TCP-Port gefunden nach %3 Versuchen.)~"},
    {0xe004014f, R"~(%2: TLS handshake failed. Please check the configuration data for this port.)~",
     R"~(%2: TLS-Handshake fehlgeschlagen. Bitte überprüfen Sie die Konfigurationsdaten für diesen Port.)~"},
};

// Ids have a meaning only together with their source. 0xe0040133 is a failure to allocate network
// resources here but a failed system thread in the Vanelink table, and 0xe0040134 is the failed
// thread here but a lack of memory on opening there. An entry rendered with the wrong source
// therefore shows a plausible but false message instead of the fallback text. When an id is added
// or moved, kVanedialReduced has to be checked as well: it works on id ranges, not on this table,
// so a new id between 0xa00400cb and 0xa00400cf would pass at `Logging` 1 without further change.
const Message kVanedialMessages[] = {
    {0x60040064, R"~(Disabling %2 as requested by the configuration data.)~",
     R"~(Port %2 wird nicht angemeldet, weil er als inaktiv konfiguriert ist.)~"},
    {0x60040065, R"~(The current configuration has no active COM ports. The virtual modem driver is shutting down.)~",
     R"~(Die Konfigurationsdaten enthalten keine aktiven COM-Ports. Der Start des virtuellen Modem-Treibers wird abgebrochen.)~"},
    {0x60040066, R"~(%2 had no valid modem configuration data and has been reset to a default configuration.)~",
     R"~(Für %2 sind keine gültigen Modem-Konfigurationsdaten vorhanden. Es wurde eine neue Standardkonfiguration erzeugt.)~"},
    {0xa00400c9, R"~(Unable to create the symbolic link name for device %3, presumably because port %2 already exists.)~",
     R"~(Die Namensverknüpfung für Gerät %3 konnte nicht hergestellt werden, vermutlich weil Port %2 bereits existiert.)~"},
    {0xa00400cb, R"~(Unable to delete the device map entry for the symbolic link %2/%3.)~",
     R"~(Der DeviceMap-Eintrag für die Namensverknüpfung %2/%3 lässt sich nicht mehr entfernen.)~"},
    {0xa00400cc, R"~(Failed to read the modem configuration for %2.)~",
     R"~(Zugriff auf die Modem-Konfigurationsdaten von %2 fehlgeschlagen.)~"},
    {0xa00400cd, R"~(%2: failed to write the modem configuration.)~",
     R"~(%2: Schreiben der Modem-Konfigurationsdaten ist fehlgeschlagen.)~"},
    {0xa00400ce, R"~(TCP port %3, on which %2 was supposed to handle incoming calls, is already in use, possibly by another application.)~",
     R"~(TCP-Port %3, auf dem %2 Anrufe entgegennehmen sollte, ist bereits belegt, möglicherweise durch eine andere Anwendung.)~"},
    {0xa00400cf, R"~(A one-time command for %2 was found in the Registry data, but was not executed, because the Registry value could not be deleted.)~",
     R"~(In den Registry-Daten für %2 wurde ein Einmal-Kommando gefunden, aber nicht ausgeführt, weil der betreffende Registry-Wert sich nicht löschen ließ.)~"},
    {0xa00400d0, R"~(%2: TLS calls are not available, because the certificate or key file "%4" cannot be read or used.)~",
     R"~(%2: TLS-Verbindungen sind nicht möglich, weil die Zertifikats- oder Schlüsseldatei "%4" nicht gelesen oder nicht verwendet werden kann.)~"},
    {0xe0040130, R"~(Out of memory while building the list of COM ports to create.)~",
     R"~(Speichermangel beim Zusammenstellen der Informationen über anzulegende COM-Ports.)~"},
    {0xe0040131, R"~(Failed to create %2.)~",
     R"~(Das Gerät %2 konnte nicht erzeugt werden.)~"},
    {0xe0040132, R"~(Failed to create %2 due to lack of memory.)~",
     R"~(%2 konnte aus Speichermangel nicht erzeugt werden.)~"},
    {0xe0040133, R"~(Failed to allocate network resources for %2.)~",
     R"~(Beschaffung der Netzwerkressourcen für %2 ist fehlgeschlagen.)~"},
    {0xe0040134, R"~(Failed to create a system thread for %2.)~",
     R"~(Erzeugung eines Systemthreads für %2 fehlgeschlagen.)~"},
    {0xe0040138, R"~(The symbolic link %2/%3 could not be created, because write access to the Registry failed.)~",
     R"~(Wegen fehlendem Schreibzugriff auf die Registry konnte die Namensverknüpfung %2/%3 nicht hergestellt werden.)~"},
    {0xe0040139, R"~(The device map entry for %2/%3 has apparently been deleted from the Registry. This is not allowed! %n In case the port has also been renumbered in the meantime, you may possibly find that the driver now refuses to start again, until you reboot your computer.)~",
     R"~(Der DeviceMap-Eintrag für %2/%3 wurde anscheinend aus der Registry gelöscht. Das ist nicht erlaubt! %n Falls außerdem der Port zwischenzeitlich umnummeriert wurde, werden Sie jetzt möglicherweise feststellen, dass der Gerätetreiber sich nicht mehr neu starten lässt, bis Sie Windows beenden und neu starten.)~"},
};

// clang-format on

}  // namespace

// Hands out a view of a constant array, not a copy. The arrays and the literals they point to last
// as long as the program, so callers may keep the span and the text pointers, as MessageTemplate
// does when it returns one. MessageTemplate searches from the front and stops at the first equal
// id. The ascending order of the tables is thus a help to readers and not needed for the lookup,
// but a second entry with the same id in one table would never be shown.
std::span<const Message> MessageTable(Source source) {
  // There is no default case, so a compiler that checks switches over enumerations can point here
  // when Source gains a value. Such a value also needs a name in SourceName, its ranges in
  // InReducedSet and a place in the list that ParseSource tries. Without a table here its messages
  // would render as the "cannot be found" text, and without ranges its entries would all be
  // dropped at `Logging` 1, while higher levels would still write them.
  switch (source) {
    // In this table %2 is not always a port. The strings count only when present, so 0xe0040149
    // ("%2 altogether") fits an entry without a port, whose number then moves up to %2. In
    // contrast, 0xe004014d names only %3, the number of attempts: its entry has to carry a port,
    // although the text does not show it, or the count would become %2 and the message would read
    // "after %3 attempts". Changing which parts a caller passes therefore changes what a message
    // says.
    case Source::kVanelink:
      // The span takes its length from the array type, so an entry added to the table is found
      // without a count to adjust. Being in the table does not mean being logged at `Logging` 1,
      // even for errors: 0xe0040137 to 0xe0040139, where the Lanbox does not answer, lie outside
      // kVanelinkReduced, while 0xe004013b to 0xe004013e, where a link broke or could not be
      // restored, lie inside it. Passes decides this before any text is looked up.
      return kVanelinkMessages;
    case Source::kVanedial:
      // One template here skips a position: 0xa00400d0 uses %2 and %4 but not %3. Its entry must
      // carry a number even though the text does not show it. With strings {"COM5", "0", "a.pem"},
      // Render takes strings[0] for %2 and strings[2] for %4, giving the port and the file name.
      // Without the number the file name would be strings[1], index 2 would be out of range, and
      // the message would show "%4" as written. This id also lies just past the range that ends at
      // 0xa00400cf, so `Logging` 1 drops it.
      return kVanedialMessages;
  }
  // Reached when source holds a value other than the two enumerators, which a cast from a stored
  // byte can produce. The empty span keeps callers free of a special case: the loop in
  // MessageTemplate makes no round and returns nullptr, and Render then builds its fallback text,
  // with "?" from SourceName as the source. For id 0x60040064 and no strings, the English result
  // is "The description for event 0x60040064 from source ? cannot be found."
  return {};
}

}  // namespace portvane::eventlog
