// The points settings: what users earn and pay, how far a balance may fall below zero,
// and the two share restrictions (below which a user may not search, or may not browse
// and queue). A restriction has a shared-file count and a shared-size threshold, each
// on or off, and says whether falling short of either or of both restricts.
import { formSection } from "./form-section.js";

const points = (name) => ({ name, labelKey: `settings.points.${name}`, kind: "number" });
const on = (name) => ({ name, labelKey: `settings.points.${name}`, kind: "switch" });

// The editor of one restriction ({shareCount, shareSize, combination}) as a fieldset;
// members it does not show are sent back as read.
export function blockField(name) {
  return {
    name,
    labelKey: `settings.points.${name}`,
    kind: "custom",
    build: ({ h, t }) => {
      const input = (suffix, attributes) => h("input", { name: `${name}-${suffix}`, ...attributes });
      const countOn = input("count-enabled", { type: "checkbox" });
      const countValue = input("count-value", { type: "number", min: "0", step: "1" });
      const sizeOn = input("size-enabled", { type: "checkbox" });
      const sizeValue = input("size-value", { type: "number", min: "0", step: "1" });
      const unit = h(
        "select",
        { name: `${name}-size-unit`, "aria-label": t("settings.points.unit") },
        h("option", { value: "mb", text: "MB" }),
        h("option", { value: "gb", text: "GB" }),
      );
      const combination = h(
        "select",
        { name: `${name}-combination` },
        h("option", { value: "or", text: t("settings.points.combination.or") }),
        h("option", { value: "and", text: t("settings.points.combination.and") }),
      );
      let shown = {};
      const whole = (field) => (/^\d+$/.test(field.value.trim()) ? Number(field.value.trim()) : field.value);
      return {
        node: h(
          "fieldset",
          { class: "point-block" },
          h("legend", { text: t(`settings.points.${name}`) }),
          h("label", { class: "switch" }, countOn, t("settings.points.shareCountBelow")),
          h("label", { text: t("settings.points.shareCount") }, countValue),
          h("label", { class: "switch" }, sizeOn, t("settings.points.shareSizeBelow")),
          h("div", { class: "size" }, h("label", { text: t("settings.points.shareSize") }, sizeValue), unit),
          h("label", { text: t("settings.points.combination") }, combination),
        ),
        show: (value) => {
          shown = value ?? {};
          countOn.checked = shown.shareCount?.enabled === true;
          countValue.value = String(shown.shareCount?.value ?? "");
          sizeOn.checked = shown.shareSize?.enabled === true;
          sizeValue.value = String(shown.shareSize?.value ?? "");
          unit.value = shown.shareSize?.unit ?? "gb";
          combination.value = shown.combination ?? "or";
        },
        value: () => ({
          ...shown,
          shareCount: { ...shown.shareCount, enabled: countOn.checked, value: whole(countValue) },
          shareSize: { ...shown.shareSize, enabled: sizeOn.checked, value: whole(sizeValue), unit: unit.value },
          combination: combination.value,
        }),
      };
    },
  };
}

export const pointSettings = formSection({
  id: "points",
  titleKey: "settings.section.points",
  path: "/api/v1/admin/settings/points",
  fields: [
    on("enabled"),
    points("initialGrant"),
    points("channelMessageCredit"),
    points("acceptedSearchCost"),
    points("transferRequesterCost"),
    points("transferSharerReward"),
    on("userTransferModPlusOnly"),
    points("negativeLimit"),
    blockField("searchBlock"),
    blockField("browseQueueBlock"),
  ],
});
