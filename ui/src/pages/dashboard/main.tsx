import { mountPage } from '../../lib/mount';
import { DashboardRoot } from './DashboardRoot';

mountPage(<DashboardRoot />);
