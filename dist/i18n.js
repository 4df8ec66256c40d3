// Translation module of the page: German ("de") and English ("en").
//
// Loaded as a plain script in the page's head, before the page's own script. Defines the global
// object `i18n` (t, apply, setLang, getLang, availableLangs), writes the texts into every element
// marked with data-i18n / data-i18n-attr, remembers the chosen language in the browser storage and
// dispatches "i18n:changed" on the document after each switch. German is the language of the markup
// and the fallback for every missing text.
//
// Only the texts of these tables may be markup. A value filled into a markup text is escaped, so a
// name that came from a command can never become markup (plain texts are written as text anyway).
(function () {
  "use strict";

  const STORAGE_KEY = "velmora-lang";

  const LOCALES = {
  de: {
    header: {
      subtitle: "Dev-Preview v0.1: Phase 2 Audio-Capture",
      status_offline: "Offline",
      lang_label: "Sprache",
    },
    tabs: {
      audio: "🎧 Audio",
      streaming: "📡 Streaming",
      plugins: "🎛 Plugins",
    },
    audio: {
      source_card: "Audioquelle",
      source_label: "Eingang (wähle was du senden willst)",
      source_loading: "Lade Devices…",
      capture_start: "▶ Capture starten",
      capture_stop: "⏸ Capture stoppen",
      capture_inactive: "nicht aktiv",
      capture_running: "läuft mit {rate} · {ch} Kanäle",
      exclude_label: "App aus Haupt-Audio ausschließen (gegen Doppel-Audio)",
      exclude_select_hint: "-- App auswählen (nur Apps mit Audio) --",
      exclude_btn: "🚫 Ausschließen",
      exclude_reload_title: "App-Liste neu laden",
      exclude_active_text: "wird aus dem Haupt-Audio ausgeschlossen",
      exclude_remove_btn: "× Entfernen",
      exclude_hint: "Nach Änderung Capture neu starten. Windows-Limit: es kann nur eine App gleichzeitig ausgeschlossen werden.",
      levels: "Level-Meter",
      sources_title: "Zusätzliche Quellen",
      src_type_device: "🔊 Audio-Device",
      src_type_app: "📱 App-Loopback",
      src_device_select: "-- Device auswählen --",
      src_app_select: "-- App auswählen --",
      src_add: "➕ Hinzufügen",
      src_refresh_title: "App-Liste neu laden",
      src_hint: "Tipp: Starte erst den Haupt-Capture oben. Zusätzliche Quellen müssen dieselbe Sample-Rate haben wie der Haupt-Capture.",
      recording_title: "Lokale Aufnahme (Debug / Aircheck)",
      recording_status_label: "Status",
      recording_hint: "Schreibt die MP3 lokal in eine Datei, nutzt die Bitrate aus dem Streaming-Ziel unten.",
      recording_start: "⏺ Aufnahme starten",
      recording_stop: "⏹ Aufnahme stoppen",
      recording_need_capture: "Erst Capture starten",
      recording_running: "Aufnahme läuft",
      recording_dir_label: "Aufnahme-Speicherort",
      recording_dir_browse: "📁 Ändern…",
      recording_dir_reset: "↺ Default",
      recording_dir_hint_prefix: "Standard:",
      recording_dir_hint_suffix: ". Jede Aufnahme bekommt einen Timestamp-Filename.",
    },
    streaming: {
      target_card: "Streaming-Ziel",
      profile_label: "Profil",
      profile_new: "(neues Profil)",
      profile_save: "💾 Speichern",
      profile_delete: "🗑",
      profile_hint: "Speichert URL / Mount / Passwort / Bitrate / Stationsnamen lokal. Nächster Start lädt dein zuletzt genutztes Profil automatisch.",
      protocol_label: "Protokoll",
      protocol_info_btn: "ⓘ Native erklärt",
      protocol_hint: "Velmora: Native und Icecast2 laufen über HTTPS Port 443. Shoutcast v1 als Raw-TCP über Port 8011 oder Hoster-Vorgabe. Andere Hoster (AzuraCast, Centova) nutzen meist Port 8000 + Mount.",
      bitrate_label: "Bitrate",
      bitrate_hint: "Profi-Radios streamen meist 128-192 kbps. Höher = bessere Qualität + mehr Upload-Verbrauch.",
      host_label: "Server-URL",
      host_hint: "Bei Velmora komplette URL inkl. Pfad eintragen (z. B. <code>https://stream.velmora.example/source/&lt;kunde&gt;/</code> für Icecast2 oder <code>wss://stream.velmora.example/source-native/&lt;kunde&gt;</code> für Native). Ohne Pfad = 8000 (klassischer Hoster).",
      mount_label: "Mount",
      pass_label: "Source-Passwort",
      pass_placeholder: "aus dem Velmora-Panel",
      pass_hint: "Klassischer Auth für Icecast / Shoutcast. Bei Native optional (API-Key ist empfohlen).",
      apikey_label: "API-Key",
      apikey_small: "(nur bei Velmora Native)",
      apikey_hint: "Erzeuge im Velmora-Admin-Panel unter <code>API-Keys</code>. Ersetzt bei Native das Source-Passwort, pro DJ rotierbar und sperrbar.",
      sid_label: "Shoutcast-SID",
      sid_small: "(nur bei Shoutcast v2 Multi-Stream)",
      sid_placeholder: "leer = 1 (Default)",
      sid_hint: "Nur eintragen wenn dein DNAS-2-Server mehrere Streams hostet (SID 2, 3, ...). Bei Single-Stream-Servern leer lassen.",
      station_label: "Station-Name (optional)",
      genre_label: "Genre (optional)",
      reconnect_label: "Reconnect-Delay (Sekunden)",
      reconnect_hint: "Nach Verbindungsabbruch warten bevor reconnected wird. Höher = mehr Zeit für den nächsten DJ zum Einspielen.",
      start_stream: "▶ Streamen starten",
      stop_stream: "⏹ Streamen stoppen",
      stream_inactive: "nicht verbunden",
      stream_connecting: "verbinde…",
      stream_running: "verbunden {duration}",
      title_card: "Titel manuell setzen",
      title_label: "Aktueller Titel",
      title_placeholder: "Artist - Titel",
      title_set: "Setzen",
      title_clear: "Clear",
      now_playing_card: "Automatische Titel-Erkennung",
      np_mode_label: "Modus",
      np_mode_disabled: "Aus (manuelles Titel-Update)",
      np_mode_file: "Datei-Watcher (Mixxx, VirtualDJ-History, Serato, Traktor-Export)",
      np_mode_http: "HTTP-Poll (RadioBoss, AzuraCast, eigene APIs)",
      np_file_path_label: "Dateipfad",
      np_file_format_label: "Datei-Format",
      np_file_format_plain: "Plain (gesamter Datei-Inhalt = Titel)",
      np_file_format_lastline: "Letzte Zeile (History-Datei, z. B. VDJ Tracklist)",
      np_file_format_vdj: "VirtualDJ Tracklist (letzte Zeile, Uhrzeit-Prefix wird gestrippt)",
      np_preset_label: "Voreinstellung:",
      np_http_url_label: "URL",
      np_http_interval_label: "Abfrage-Intervall (Sek.)",
      np_http_format_label: "Response-Format",
      np_http_format_plain: "Plain (Body = Titel)",
      np_http_format_json_key: "JSON (ein Feld mit komplettem Titel)",
      np_http_format_json_artist: "JSON (getrennte Artist+Title-Felder)",
      bitrate_64: "64 kbps (Talk / sehr schwacher Upload)",
      bitrate_96: "96 kbps (Low-End-Radio)",
      bitrate_128: "128 kbps (Broadcast-Standard)",
      bitrate_160: "160 kbps (Musik-Radio Standard)",
      bitrate_192: "192 kbps (Hi-Fi Musik-Radio)",
      bitrate_256: "256 kbps (Premium Musik)",
      bitrate_320: "320 kbps (MP3-Maximum)",
      reconnect_0: "Aus, kein Reconnect",
      reconnect_1: "1s, 24/7-Automation",
      reconnect_3: "3s, Standard",
      reconnect_10: "10s, DJ-Übergabe kurz",
      reconnect_30: "30s, DJ-Übergabe komfortabel",
      reconnect_60: "60s, DJ-Übergabe sehr großzügig",
      protocol_icecast2: "Icecast 2 Source (Standard)",
      protocol_shoutcast2: "Shoutcast v2 Source (DNAS 2.x)",
      protocol_shoutcast1: "Shoutcast v1 Source (Legacy / Centova)",
      protocol_native: "★ Velmora Native (Opus + WebSocket, ~50 % weniger Upload)",
    },
    plugins: {
      title: "VST3-Plugin-Chain",
      slot_empty: "leer",
      slot_load: "Plugin laden",
      slot_unload: "Plugin entfernen",
      slot_bypass: "Bypass",
      slot_wet: "Dry/Wet",
      slot_open_gui: "Plugin-GUI öffnen",
      slot_close_gui: "Plugin-GUI schließen",
      scan_title: "VST3-Scan",
      scan_btn: "🔍 Jetzt scannen",
      scan_running: "Scannt…",
      slot_plugin_dropdown: "-- Kein Plugin --",
      filter_placeholder: "Plugin suchen…",
      filter_no_match: "Kein Plugin passt zum Filter.",
      scan_not_yet: "Noch nicht gescant.",
      presets_title: "Chain-Presets",
      preset_label: "Preset",
      preset_select: "-- auswählen --",
      preset_new_placeholder: "neuer Preset-Name…",
      preset_save_btn: "💾 Speichern",
      preset_load_btn: "📂 Laden",
      preset_delete_btn: "🗑",
      chain_inactive: "Chain inaktiv.",
      chain_status_fmt: "{loaded}/{total} Slots · {rate} · in:{in} out:{out} drop:{drop}",
      chain_err_no_plugin_selected: "Kein Plugin für Slot {slot} ausgewählt",
    },
    native_info: {
      eyebrow: "VELMORA NATIVE PROTOCOL",
      title: "Das exklusive Protokoll zwischen Studio und Velmora-Server",
      usp1_big: "−50 %",
      usp1_title: "Upload-Traffic",
      usp1_text: "Opus statt MP3, gleiche Hörqualität bei halber Bitrate. Besonders spürbar auf DSL-lite, LTE, Hotspot.",
      usp2_big: "≤ 10 s",
      usp2_title: "stabiler Listener-Stream",
      usp2_text: "Server puffert, kurze WLAN-Aussetzer brechen die Hörer-Verbindung nicht ab.",
      usp3_big: "🔑",
      usp3_title: "API-Keys pro DJ",
      usp3_text: "Rotierbar, sperrbar, mit Audit-Log. Statt geteiltem Source-Passwort.",
      note: "<strong>Wichtig:</strong> Funktioniert nur gegen Velmora-Server. Bei anderen Hostern wählst du Icecast 2 oder Shoutcast v1/v2, das Studio spricht alle Protokolle.",
      ok_btn: "Verstanden",
      more_btn: "Mehr Details (öffnet Browser) ↗",
    },
    sources: {
      none_active: "Keine zusätzlichen Quellen aktiv.",
    },
    log: {
      ready: "Bereit.",
      no_devices: "Keine Audio-Devices gefunden",
      devices_found: "{n} Audio-Devices gefunden ({out} Ausgänge, {in} Eingänge)",
      profile_loaded: "Profil geladen: \"{name}\"",
      profiles_damaged_moved: "Die gespeicherten Profile (profiles.json) waren beschädigt ({error}) und liegen jetzt in {path}",
      profiles_damaged_kept: "Die gespeicherten Profile (profiles.json) sind beschädigt ({error}) und ließen sich nicht beiseitelegen",
      profile_secret_unreadable: "Das gespeicherte Passwort des Profils \"{name}\" ließ sich nicht lesen (Schlüsseldatei fehlt oder passt nicht); es bleibt erhalten, solange das Feld leer bleibt",
      profile_not_selected_or_named: "Bitte Preset-Namen eingeben oder vorhandenes auswählen zum Überschreiben",
    },
    update: {
      status_uptodate: "auf dem neuesten Stand",
      status_checking: "Suche...",
      status_found: "Update {version} verfügbar",
      status_no_feed: "Noch kein Release-Feed veröffentlicht",
      status_unreachable: "Update-Server nicht erreichbar",
      status_dev: "Dev-Build, kein Auto-Update",
      status_busy: "Eine andere Kopie installiert gerade ein Update",
      check_btn: "Nach Updates suchen",
      modal_title: "Update auf v{version} verfügbar",
      modal_body: "Du hast aktuell <strong>v{current}</strong>. Beim Update wird Velmora Studio kurz geschlossen und mit der neuen Version neu gestartet. Laufende Streams werden vorher beendet.",
      modal_later: "Später",
      modal_apply: "Jetzt installieren",
      modal_downloading: "Lade runter...",
      modal_applying: "Update wird angewendet, Studio startet gleich neu...",
      modal_error: "Fehler: {msg}",
    },
    common: {
      loading: "Lädt…",
      save: "Speichern",
      cancel: "Abbrechen",
      delete: "Löschen",
      close: "Schließen",
      error: "Fehler",
      ok: "OK",
    },
  },
  en: {
    header: {
      subtitle: "Dev preview v0.1: Phase 2 audio capture",
      status_offline: "Offline",
      lang_label: "Language",
    },
    tabs: {
      audio: "🎧 Audio",
      streaming: "📡 Streaming",
      plugins: "🎛 Plugins",
    },
    audio: {
      source_card: "Audio source",
      source_label: "Input (pick what you want to broadcast)",
      source_loading: "Loading devices…",
      capture_start: "▶ Start capture",
      capture_stop: "⏸ Stop capture",
      capture_inactive: "inactive",
      capture_running: "running at {rate} · {ch} channels",
      exclude_label: "Exclude an app from main audio (to avoid double-audio)",
      exclude_select_hint: "-- Select app (only apps with audio) --",
      exclude_btn: "🚫 Exclude",
      exclude_reload_title: "Reload app list",
      exclude_active_text: "is being excluded from main audio",
      exclude_remove_btn: "× Remove",
      exclude_hint: "Restart capture after changing this. Windows limit: only one app can be excluded at a time.",
      levels: "Level meter",
      sources_title: "Additional sources",
      src_type_device: "🔊 Audio device",
      src_type_app: "📱 App loopback",
      src_device_select: "-- Select device --",
      src_app_select: "-- Select app --",
      src_add: "➕ Add",
      src_refresh_title: "Reload app list",
      src_hint: "Tip: start the main capture above first. Additional sources must have the same sample rate as the main capture.",
      recording_title: "Local recording (debug / aircheck)",
      recording_status_label: "Status",
      recording_hint: "Writes the MP3 to a local file, uses the bitrate from the Streaming target below.",
      recording_start: "⏺ Start recording",
      recording_stop: "⏹ Stop recording",
      recording_need_capture: "Start capture first",
      recording_running: "Recording",
      recording_dir_label: "Recording folder",
      recording_dir_browse: "📁 Change…",
      recording_dir_reset: "↺ Default",
      recording_dir_hint_prefix: "Default:",
      recording_dir_hint_suffix: ". Each recording gets a timestamped filename.",
    },
    streaming: {
      target_card: "Streaming target",
      profile_label: "Profile",
      profile_new: "(new profile)",
      profile_save: "💾 Save",
      profile_delete: "🗑",
      profile_hint: "Stores URL / mount / password / bitrate / station name locally. Next start auto-loads your last used profile.",
      protocol_label: "Protocol",
      protocol_info_btn: "ⓘ About Native",
      protocol_hint: "Velmora: Native and Icecast2 run over HTTPS port 443. Shoutcast v1 as raw TCP on port 8011 or your hoster's port. Other hosters (AzuraCast, Centova) typically use port 8000 + mount.",
      bitrate_label: "Bitrate",
      bitrate_hint: "Pro radios usually stream at 128 to 192 kbps. Higher = better quality + more upload traffic.",
      host_label: "Server URL",
      host_hint: "For Velmora enter the full URL incl. path (e.g. <code>https://stream.velmora.example/source/&lt;customer&gt;/</code> for Icecast2 or <code>wss://stream.velmora.example/source-native/&lt;customer&gt;</code> for Native). Without path = 8000 (classic hoster).",
      mount_label: "Mount",
      pass_label: "Source password",
      pass_placeholder: "from the Velmora panel",
      pass_hint: "Classic auth for Icecast / Shoutcast. Optional for Native (API key is recommended).",
      apikey_label: "API key",
      apikey_small: "(only for Velmora Native)",
      apikey_hint: "Generate in the Velmora admin panel under <code>API keys</code>. Replaces the source password for Native, rotatable and revocable per DJ.",
      sid_label: "Shoutcast SID",
      sid_small: "(only for Shoutcast v2 multi-stream)",
      sid_placeholder: "empty = 1 (default)",
      sid_hint: "Only set this if your DNAS 2 server hosts multiple streams (SID 2, 3, ...). For single-stream servers, leave it empty.",
      station_label: "Station name (optional)",
      genre_label: "Genre (optional)",
      reconnect_label: "Reconnect delay (seconds)",
      reconnect_hint: "Wait after connection drops before reconnecting. Higher = more time for the next DJ to come in.",
      start_stream: "▶ Start streaming",
      stop_stream: "⏹ Stop streaming",
      stream_inactive: "not connected",
      stream_connecting: "connecting…",
      stream_running: "connected {duration}",
      title_card: "Set title manually",
      title_label: "Current title",
      title_placeholder: "Artist - Title",
      title_set: "Set",
      title_clear: "Clear",
      now_playing_card: "Automatic title detection",
      np_mode_label: "Mode",
      np_mode_disabled: "Off (manual title update)",
      np_mode_file: "File watcher (Mixxx, VirtualDJ history, Serato, Traktor export)",
      np_mode_http: "HTTP poll (RadioBoss, AzuraCast, custom APIs)",
      np_file_path_label: "File path",
      np_file_format_label: "File format",
      np_file_format_plain: "Plain (entire file content = title)",
      np_file_format_lastline: "Last line (history file, e.g. VDJ tracklist)",
      np_preset_label: "Preset:",
      np_http_url_label: "URL",
      np_http_interval_label: "Poll interval (sec.)",
      np_http_format_label: "Response format",
      np_http_format_plain: "Plain (body = title)",
      np_http_format_json_key: "JSON (one field with full title)",
      np_http_format_json_artist: "JSON (separate artist + title fields)",
      bitrate_64: "64 kbps (talk / slow upload)",
      bitrate_96: "96 kbps (low-end radio)",
      bitrate_128: "128 kbps (broadcast standard)",
      bitrate_160: "160 kbps (music radio standard)",
      bitrate_192: "192 kbps (Hi-Fi music radio)",
      bitrate_256: "256 kbps (premium music)",
      bitrate_320: "320 kbps (MP3 maximum)",
      reconnect_0: "Off, no reconnect",
      reconnect_1: "1s, 24/7 automation",
      reconnect_3: "3s, standard",
      reconnect_10: "10s, short DJ handover",
      reconnect_30: "30s, comfortable DJ handover",
      reconnect_60: "60s, generous DJ handover",
      protocol_icecast2: "Icecast 2 source (standard)",
      protocol_shoutcast2: "Shoutcast v2 source (DNAS 2.x)",
      protocol_shoutcast1: "Shoutcast v1 source (legacy / Centova)",
      protocol_native: "★ Velmora Native (Opus + WebSocket, ~50% less upload)",
    },
    plugins: {
      title: "VST3 plugin chain",
      slot_empty: "empty",
      slot_load: "Load plugin",
      slot_unload: "Remove plugin",
      slot_bypass: "Bypass",
      slot_wet: "Dry/Wet",
      slot_open_gui: "Open plugin GUI",
      slot_close_gui: "Close plugin GUI",
      scan_title: "VST3 scan",
      scan_btn: "🔍 Scan now",
      scan_running: "Scanning…",
      slot_plugin_dropdown: "-- No plugin --",
      filter_placeholder: "Filter plugins…",
      filter_no_match: "No plugin matches this filter.",
      scan_not_yet: "Not scanned yet.",
      presets_title: "Chain presets",
      preset_label: "Preset",
      preset_select: "-- select --",
      preset_new_placeholder: "New preset name…",
      preset_save_btn: "💾 Save",
      preset_load_btn: "📂 Load",
      preset_delete_btn: "🗑",
      chain_inactive: "Chain inactive.",
      chain_status_fmt: "{loaded}/{total} slots · {rate} · in:{in} out:{out} drop:{drop}",
      chain_err_no_plugin_selected: "No plugin selected for slot {slot}",
    },
    native_info: {
      eyebrow: "VELMORA NATIVE PROTOCOL",
      title: "The exclusive protocol between Studio and Velmora server",
      usp1_big: "−50%",
      usp1_title: "Upload traffic",
      usp1_text: "Opus instead of MP3, same listening quality at half the bitrate. Especially noticeable on slow DSL, LTE, hotspots.",
      usp2_big: "≤ 10 s",
      usp2_title: "rock-solid listener stream",
      usp2_text: "Server buffers, short Wi-Fi glitches don't drop listener connections.",
      usp3_big: "🔑",
      usp3_title: "API keys per DJ",
      usp3_text: "Rotatable, revocable, audit log. Instead of a shared source password.",
      note: "<strong>Important:</strong> works only against Velmora servers. For other hosts, select Icecast 2 or Shoutcast v1/v2 instead. The Studio speaks all protocols.",
      ok_btn: "Got it",
      more_btn: "More details (opens browser) ↗",
    },
    sources: {
      none_active: "No additional sources active.",
    },
    log: {
      ready: "Ready.",
      no_devices: "No audio devices found",
      devices_found: "{n} audio devices found ({out} outputs, {in} inputs)",
      profile_loaded: "Profile loaded: \"{name}\"",
      profiles_damaged_moved: "The stored profiles (profiles.json) were damaged ({error}) and now lie in {path}",
      profiles_damaged_kept: "The stored profiles (profiles.json) are damaged ({error}) and could not be moved aside",
      profile_secret_unreadable: "The stored password of profile \"{name}\" could not be read (key file missing or not matching); it is kept as long as the field stays empty",
      profile_not_selected_or_named: "Enter a preset name or select an existing one to overwrite",
    },
    update: {
      status_uptodate: "up to date",
      status_checking: "Checking...",
      status_found: "Update {version} available",
      status_no_feed: "No release feed published yet",
      status_unreachable: "Update server unreachable",
      status_dev: "Dev build, no auto-update",
      status_busy: "Another copy is installing an update right now",
      check_btn: "Check for updates",
      modal_title: "Update to v{version} available",
      modal_body: "You are currently on <strong>v{current}</strong>. When updating, Velmora Studio will close briefly and restart with the new version. Active streams will be stopped beforehand.",
      modal_later: "Later",
      modal_apply: "Install now",
      modal_downloading: "Downloading...",
      modal_applying: "Applying update, Studio restarting shortly...",
      modal_error: "Error: {msg}",
    },
    common: {
      loading: "Loading…",
      save: "Save",
      cancel: "Cancel",
      delete: "Delete",
      close: "Close",
      error: "Error",
      ok: "OK",
    },
  },
  };

  // Texts whose elements show a current state; a language switch leaves them as they are.
  const KEEP_ON_SWITCH = "data-i18n-keep";

  function isMarkup(text) {
    return /<[A-Za-z]/.test(text);
  }

  function escapeHtml(value) {
    return String(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function detectLang() {
    try {
      const stored = window.localStorage ? window.localStorage.getItem(STORAGE_KEY) : null;
      if (stored && Object.prototype.hasOwnProperty.call(LOCALES, stored)) return stored;
    } catch (_) {
      // Storage not available: fall through to the browser's language.
    }
    const nav = (navigator.language || "de").slice(0, 2).toLowerCase();
    if (Object.prototype.hasOwnProperty.call(LOCALES, nav)) return nav;
    return "de";
  }

  let current = detectLang();

  function lookup(table, key) {
    let node = table;
    for (const part of key.split(".")) {
      if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) {
        return undefined;
      }
      node = node[part];
      if (node === undefined || node === null) return undefined;
    }
    return node;
  }

  function t(key, values) {
    let text = lookup(LOCALES[current], key);
    if (text === undefined) text = lookup(LOCALES.de, key);
    if (text === undefined) text = key;
    if (values && typeof text === "string") {
      const markup = isMarkup(text);
      text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
        if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
        return markup ? escapeHtml(values[name]) : String(values[name]);
      });
    }
    return text;
  }

  function apply(root, switching) {
    const scope = root || document;
    scope.querySelectorAll("[data-i18n]").forEach((el) => {
      const key = el.getAttribute("data-i18n");
      if (!key) return;
      if (switching && el.hasAttribute(KEEP_ON_SWITCH)) return;
      const text = t(key);
      if (typeof text === "string" && isMarkup(text)) {
        // Only the tables' own texts reach this; a text with values is never applied here.
        // eslint-disable-next-line no-unsanitized/property
        el.innerHTML = text;
      } else {
        el.textContent = text;
      }
    });
    scope.querySelectorAll("[data-i18n-attr]").forEach((el) => {
      for (const pair of el.getAttribute("data-i18n-attr").split(",")) {
        const at = pair.trim().indexOf("=");
        if (at < 0) continue;
        const trimmed = pair.trim();
        const attr = trimmed.slice(0, at).trim();
        const key = trimmed.slice(at + 1).trim();
        if (attr && key) el.setAttribute(attr, t(key));
      }
    });
    document.documentElement.setAttribute("lang", current);
  }

  function setLang(lang) {
    if (!Object.prototype.hasOwnProperty.call(LOCALES, lang) || lang === current) return;
    current = lang;
    try {
      window.localStorage.setItem(STORAGE_KEY, lang);
    } catch (_) {
      // A storage that cannot be written only loses the choice for the next start.
    }
    apply(document, true);
    document.dispatchEvent(new CustomEvent("i18n:changed", { detail: { lang } }));
  }

  window.i18n = {
    t,
    apply: (root) => apply(root, false),
    setLang,
    getLang: () => current,
    availableLangs: () => Object.keys(LOCALES),
  };

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => apply(document, false));
  } else {
    apply(document, false);
  }
})();
