// The sections of the settings view, in the order of its side list. A section is one
// module under settings/ (or one object of a module listing several) that gives:
//   id        the path segment of its address, /admin/settings/<id>;
//   titleKey  the text key of its title;
//   mount(context)  draws the section into context.root (it may return a function that
//             the frame calls when the section is left); see frame.js for the context.
// A new section is one import and one entry here.
import * as accessRules from "./access-rules.js";
import { generatedPassword, smtp, uiLocale, vantrelCompat } from "./account-services.js";
import * as adminAccess from "./admin-access.js";
import * as adminHttps from "./admin-https.js";
import * as backup from "./backup.js";
import { dynamicDns } from "./dynamic-dns.js";
import * as network from "./network.js";
import * as serverProcess from "./server-process.js";
import * as startupRegistration from "./startup-registration.js";
import * as vantrelImport from "./vantrel-import.js";
import * as serverName from "./server-name.js";
import * as pages from "./settings-pages.js";
import { pointSettings } from "./points.js";
import { auditWallop, languageTemplate, updateNotice } from "./server-notices.js";
import { withStatusAbove } from "./status-above.js";
import { backupStatus, tlsCertificate } from "./status-sections.js";

export const sections = [
  adminAccess,
  adminHttps,
  serverProcess,
  accessRules,
  serverName,
  pages.listener,
  network,
  dynamicDns,
  withStatusAbove(pages.login, auditWallop),
  pages.channel,
  pages.consoleUser,
  pages.levelNames,
  pages.motd,
  pages.loginNotice,
  pages.announcement,
  pages.consent,
  pages.local2global,
  pages.leechHistory,
  pages.openNapTls,
  tlsCertificate,
  pages.search,
  pages.shareLimits,
  pages.minimumShare,
  pointSettings,
  pages.msgserv,
  withStatusAbove(pages.protocolLanguage, languageTemplate),
  withStatusAbove(pages.updateCheck, updateNotice),
  pages.transferRequestLimit,
  pages.ban,
  pages.privateMessage,
  pages.extendedReport,
  pages.clientBlocklist,
  pages.userIdBlacklist,
  pages.passwordRules,
  pages.filenameBlocklist,
  pages.logging,
  pages.logOutput,
  pages.upnp,
  pages.startupBrowser,
  startupRegistration,
  uiLocale,
  smtp,
  generatedPassword,
  vantrelCompat,
  withStatusAbove(pages.vwbBackup, backupStatus),
  backup,
  vantrelImport,
];
