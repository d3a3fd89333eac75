// The Arabic ↔ English switch of the screens shown before and around the
// main layout (lock, first run, store setup).
import { currentLocale, setLocale, t, type Locale } from '../lib/i18n';

export function LanguageSwitch({ locale = currentLocale() }: { locale?: Locale }) {
  const next: Locale = locale === 'ar' ? 'en' : 'ar';
  return (
    <button
      type="button"
      class="language-switch"
      id="language-switch"
      aria-label={t(next === 'ar' ? 'app.switchLanguageToArabic' : 'app.switchLanguageToEnglish')}
      onClick={() => setLocale(next)}
    >
      {t(next === 'ar' ? 'app.languageArabic' : 'app.languageEnglish')}
    </button>
  );
}
