// Made by the store bundle build (web/scripts/build-store-bundle.mjs): each
// src/lib/db/repositories/<area>.repo.ts module under its area name.
declare module 'store-repositories' {
  export const repositories: Readonly<Record<string, Readonly<Record<string, unknown>>>>;
}
