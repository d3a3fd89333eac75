import { render } from 'preact';
import '@fontsource/noto-sans-arabic/400.css';
import '@fontsource/noto-sans-arabic/500.css';
import '@fontsource/noto-sans-arabic/700.css';
import './shell/shell.css';
import { App } from './app';
import './pages/checkout/register';
import './pages/shifts/register';
import './pages/expenses/register';
import './pages/settings/register';
import './pages/employees/register';
import './pages/customers/register';
import './pages/inventory/register';
import './pages/suppliers/register';
import './pages/receive-stock/register';
import './pages/reorder/register';
import './pages/attention/register';
import './pages/reports/register';
import './pages/dashboard/register';
import { applyLocaleSetting } from './lib/i18n';
import { installGlobalHandlers } from './shell/desktop';
import { installAutomationHooks } from './automation';

// The page's language and direction from this PC's own choice until the
// shop's setting is read at session start.
applyLocaleSetting(null);
installGlobalHandlers();
render(<App />, document.getElementById('app')!);
// Only a window driven by WebDriver (the automation build started with
// --automation) gets the end-to-end tests' entry points.
if (navigator.webdriver) installAutomationHooks();
